#pragma once
// Bulk runs end to end: the bulk routes on their own table, one fake camera (plain HTTP on port 80 of
// a free 127.x address, HTTPS on another port, Digest login) and its stored record.
#include <gtest/gtest.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <string>
#include <vector>

#include "bulk/bulk_routes.hpp"
#include "core/camera/camera_records.hpp"
#include "core/settings/preference_helper.hpp"
#include "core/settings/settings_store.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/route_calls.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {

class BulkCameraTest : public ::testing::Test {
 protected:
  static constexpr const char* kMac = "02:00:00:00:81:01";

  void SetUp() override {
    console::setQuiet(true);
    registerBulkRoutes(table);
    camera.setAuth(FakeAuth::digest);
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      camera.listenHttps(address, 0);
      co_return;
    }());
  }
  void TearDown() override {
    loop.onLoop(camera.stop());
    setTimeLimitScale(1);
    console::setQuiet(false);
  }

  // The camera's record: HTTPS on the fake camera's port, login admin / vorpy.
  void storeRecord() {
    auto record = std::make_shared<CameraAuthorization>(address, kMac, "vorpy", "admin", 2, std::nullopt,
                                                        camera.httpsPort());
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }

  // /api/updateBulk with the template's JSON text, for this camera.
  Reply runTemplate(const std::string& templateJson) {
    const std::string target = "/api/updateBulk?bulk_config=" +
                               boost::urls::encode(templateJson, boost::urls::unreserved_chars) +
                               "&ipaddress=" + address + "&mac=" + kMac;
    return dispatchOnLoop(loop, table, "GET", target);
  }

  // What reached the camera after authentication, as "https <target>" or "http <target>", in order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& r : camera.requests())
      if (r.headers.has("Authorization")) out.push_back((r.https ? "https " : "http ") + r.target);
    return out;
  }

  static std::string stored(const std::string& key) { return SettingsStore::instance().read(key).value_or("<absent>"); }

  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  RouteTable table;
};

}  // namespace cvm::test
