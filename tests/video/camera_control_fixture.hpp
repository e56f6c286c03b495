#pragma once
// A fake camera with Digest login on ports 80 and 443 of a free 127.x address, a second free address
// where nothing listens, and a route table: the bed of the camera-control route tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/camera/camera_records.hpp"
#include "core/routes/route_table.hpp"
#include "core/settings/preference_helper.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/route_calls.hpp"
#include "util/console.hpp"

namespace cvm::test {

class CameraControlBed : public ::testing::Test {
 protected:
  static constexpr const char* kMac = "02:00:00:00:41:05";

  void SetUp() override {
    console::setQuiet(true);
    camera.setAuth(FakeAuth::digest);
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      camera.listenHttps(address, 443);
      co_return;
    }());
  }
  void TearDown() override {
    loop.onLoop(camera.stop());
    console::setQuiet(false);
  }

  // httpOrhttps 0: HTTP on 80; 1: HTTPS on 443 (or the given port).
  void storeRecord(const std::string& at, int httpOrhttps, std::optional<int> httpsPort = std::nullopt,
                   const std::string& password = "vorpy") {
    auto record = std::make_shared<CameraAuthorization>(at, kMac, password, "admin", httpOrhttps, std::nullopt, httpsPort);
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }
  std::shared_ptr<CameraAuthorization> record() {
    return loop.onLoop(PreferenceHelper::getCameraAuthorization(kMac));
  }

  Reply send(const std::string& target) { return dispatchOnLoop(loop, table, "GET", target); }
  // The route with "ipaddress" (the camera's address unless given) and "mac" ahead of the query.
  Reply get(const std::string& path, const std::string& query = "", const std::string& ip = "") {
    return send(path + "?ipaddress=" + (ip.empty() ? address : ip) + "&mac=" + kMac + (query.empty() ? "" : "&" + query));
  }
  // What reached the camera after authentication, as "https <target>" or "http <target>".
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& r : camera.requests())
      if (r.headers.has("Authorization")) out.push_back((r.https ? "https " : "http ") + r.target);
    return out;
  }
  void clear() {
    camera.clearRequests();
    camera.clearFaults();
  }

  static Fault withStatus(unsigned status) {
    Fault f;
    f.status = status;
    return f;
  }
  static Fault withBody(std::string body) {
    Fault f;
    f.body = std::move(body);
    return f;
  }
  static Reply cameraText(std::string body) { return Reply::text(200, std::move(body), "text/plain"); }

  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  std::string elsewhere = freeLoopbackAddress();
  FakeCamera camera;
  RouteTable table;
};

}  // namespace cvm::test
