/*
 * Runs a test's requests through the real route table and lets the test read both ends: the reply,
 * and what the fake camera received. SetUp starts the camera on the loop, registers the routes and
 * drops the cached connection; a derived fixture calls it before its own steps. From there call()
 * builds a request and dispatches it on the loop thread, while storeCamera() and record() reach
 * the stored login the same way.
 */
#pragma once
// A fake ONVIF camera on port 80 of a free 127.x.y.z address, the ONVIF routes, the process loop on a
// thread of its own and a temporary HOME. Waits of the operations are recorded, not slept.
#include <gtest/gtest.h>

#include "core/camera/camera_records.hpp"
#include "core/notices/websocket_manager.hpp"
#include "core/routes/route_table.hpp"
#include "core/settings/preference_helper.hpp"
#include "util/time_limits.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "onvif/onvif_configuration.hpp"
#include "onvif/onvif_log.hpp"
#include "onvif/routes.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/test_helpers.hpp"
#include "support/temp_home.hpp"
#include "support/route_calls.hpp"

namespace cvm::test {

inline constexpr const char* kMac = "02:00:00:AB:CD:EF";

struct RecordingChannel : http::WebSocketChannel {
  std::vector<std::string> texts;
  void sendText(std::string text) override { texts.push_back(std::move(text)); }
  bool isOpen() const override { return true; }
  void close() override {}
};

class OnvifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    onvif::FileSavingPrettyPrinter::setConsoleOutput(false);
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      co_return;
    }());
    registerOnvifRoutes(table);
    registerFirmwareRoutes(table);
    // The cached connection is static and outlives a test, so without this the next test would
    // miss the connecting requests it expects.
    OnvifConfiguration::clearCachedConnection();
  }
  void TearDown() override {
    loop.onLoop(camera.stop());
  }

  Reply call(std::string method, std::string target, std::string body = {}, Headers headers = {}) {
    Request r;
    r.method = std::move(method);
    r.setTarget(std::move(target));
    r.body = std::move(body);
    r.headers = std::move(headers);
    return dispatchOnLoop(loop, table, std::move(r));
  }
  Reply get(std::string target) { return call("GET", std::move(target)); }
  // "/api/x?" + query with ipaddress and mac of this camera added.
  std::string q(const std::string& path, const std::string& more = "") {
    // Values go in as they are, so a caller encodes what needs it.
    return "/api/" + path + "?ipaddress=" + address + "&mac=" + kMac + (more.empty() ? "" : "&" + more);
  }

  // The camera's record with a login, as a successful identification leaves it.
  void storeCamera(const std::string& user = "admin", const std::string& password = "vorpy") {
    // The constructor takes the password before the user name, the reverse of this method's
    // parameters.
    auto record = std::make_shared<CameraAuthorization>(address, kMac, password, user);
    record->cameraType = "onvif";
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }
  std::shared_ptr<CameraAuthorization> record() {
    return loop.onLoop(PreferenceHelper::getCameraAuthorization(kMac));
  }

  static Json json(const Reply& r) { return Json::parse(r.body); }
  static void expectInvalid(const Reply& r) {
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"status":false,"error":"Invalid parameter"})");
  }
  // Lists the calls whose login the camera accepted, so a request with a wrong password does not
  // appear.
  std::vector<std::string> securedActions() const {
    std::vector<std::string> out;
    for (const auto& c : onvif.calls())
      if (c.authenticated) out.push_back(c.action);
    return out;
  }

  // The order matters: onvif is built from camera and address, recordWaits from waits, and
  // destruction runs backwards, so the loop outlives the camera.
  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  FakeOnvif onvif{camera, address};
  RouteTable table;
  std::vector<std::chrono::milliseconds> waits;
  RecordedWaits recordWaits{waits};
};

}  // namespace cvm::test
