#pragma once
// The detection and analytics routes against the fake camera: plain HTTP on port 80 of a free 127.x
// address, Digest login, element.cgi from the fake's store and analytics.cgi from a reply the test sets.
#include <gtest/gtest.h>

#include <mutex>

#include "analytics/analytics_routes.hpp"
#include "analytics/motion_detection.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "core/settings/preference_helper.hpp"
#include "util/console.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "support/route_calls.hpp"

namespace cvm::test {

inline constexpr const char* kMac = "02:00:00:00:51:01";

class AnalyticsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    console::setQuiet(true);
    registerAnalyticsRoutes(table);
    camera.setAuth(FakeAuth::digest);
    camera.route(
        "/kAPI/analytics.cgi",
        [this](const Request&) -> Task<Reply> {
          std::lock_guard lock(mutex);
          co_return analyticsReply;
        },
        true);
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      co_return;
    }());
    storeRecord(address);
  }
  void TearDown() override {
    loop.onLoop(camera.stop());
    console::setQuiet(false);
  }

  // The camera's record: plain HTTP on port 80 at `stored`.
  void storeRecord(const std::string& stored) {
    auto record = std::make_shared<CameraAuthorization>(stored, kMac, "vorpy", "admin", 0, std::nullopt, std::nullopt);
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }
  void setAnalyticsReply(Reply reply) {
    std::lock_guard lock(mutex);
    analyticsReply = std::move(reply);
  }
  // The element.cgi reply body, whatever the request.
  void setElementBody(std::string body) {
    Fault fault;
    fault.body = std::move(body);
    camera.setFault("/kAPI/element.cgi", fault);
  }
  // The element.cgi reply status, whatever the request.
  void setElementStatus(unsigned status) {
    Fault fault;
    fault.status = status;
    camera.setFault("/kAPI/element.cgi", fault);
  }

  Reply get(const std::string& path, const std::string& more = "", const std::string& ip = "") {
    return send("GET", path + "?ipaddress=" + (ip.empty() ? address : ip) + "&mac=" + kMac + (more.empty() ? "" : "&" + more));
  }
  Reply send(const std::string& method, const std::string& target) { return dispatchOnLoop(loop, table, method, target); }
  // The targets that reached the camera after authentication.
  std::vector<std::string> received() const { return loggedInTargets(camera); }
  // Each route sends exactly its request and answers 200.
  struct SentCase {
    const char* path;
    const char* query;
    const char* request;
  };
  void expectSent(const std::vector<SentCase>& cases) {
    for (const auto& c : cases) {
      camera.clearRequests();
      Reply reply = get(c.path, c.query);
      EXPECT_EQ(reply.status, 200u) << c.path << " " << reply.body;
      EXPECT_EQ(received(), std::vector<std::string>{c.request}) << c.path << "?" << c.query;
    }
  }
  // Each route answers the element.cgi body with its reply.
  struct ReplyCase {
    const char* path;
    const char* query;
    const char* cameraBody;
    const char* reply;
  };
  void expectElementReplies(const std::vector<ReplyCase>& cases) {
    for (const auto& c : cases) {
      setElementBody(c.cameraBody);
      EXPECT_EQ(get(c.path, c.query).body, c.reply) << c.path << " <- " << c.cameraBody;
    }
  }
  std::optional<RecordedRequest> last() const {
    auto all = camera.requests();
    if (all.empty()) return std::nullopt;
    return all.back();
  }

  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  RouteTable table;
  std::mutex mutex;
  Reply analyticsReply = Reply::text(200, "");
};

}  // namespace cvm::test
