/*
 * Drives the pass-through routes from a query string to the fake camera and back. Each request
 * goes through the route table on the loop thread; the handler takes the camera's URL and MAC from
 * the query, and the login comes from the stored record or a default. The tests compare the reply
 * passed on, the login sent and the exceptions that leave the handler.
 */
#include <gtest/gtest.h>

#include "camera_fixture.hpp"
#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "core/camera/pass_through_routes.hpp"

namespace cvm {
namespace {

class PassThroughRoutes : public test::CameraFixture {
 protected:
  void SetUp() override {
    // The base SetUp must run first because it creates the camera used below.
    CameraFixture::SetUp();
    registerCameraPassThroughRoutes(table);
    camera->setCanned("/snap.jpg", Reply::bytes(200, std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"));
    // This reply sets no Content-Type, which exercises the application/octet-stream fallback.
    camera->route("/raw", [](const Request&) -> Task<Reply> {
      Reply r;
      r.body = "no type";
      co_return r;
    });
  }
  Reply get(const std::string& route, const std::string& query) {
    Request request;
    request.method = "GET";
    request.setTarget(route + "?" + query);
    // The coroutine refers to the local request and to the lambda itself; both stay alive because
    // onLoop returns the finished reply within this expression.
    return loopThread.onLoop([&]() -> Task<Reply> {
      Reply reply = co_await table.dispatch(request);
      co_return reply;
    }());
  }
  std::string snapshot(const std::string& path) {
    // Both values are encoded so that a "&" or "?" in the camera URL cannot end the parameter
    // early.
    return "snapshotUrl=" + kapi::encodeValue(httpUrl(path)) + "&mac=" + kapi::encodeValue(mac);
  }

  RouteTable table;
  const std::string mac = "00:11:22:33:44:55";
};

TEST_F(PassThroughRoutes, PassesTheCameraReplyWithItsContentType) {
  camera->setAuth(test::FakeAuth::digest);
  camera->setUser("viewer", "pw");
  storeRecord(mac, "viewer", "pw");
  struct Case {
    const char* route;
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/api/getStreaming", "/snap.jpg", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"/api/getStreaming", "/missing", "Not Found", "text/plain; charset=utf-8"},  // any status: 200
      {"/api/getStreaming", "/raw", "no type", "application/octet-stream"},
      {"/api/getDataOnvif", "/snap.jpg", "\xff\xd8\xff\xe0", "application/json"},
  };
  for (const auto& c : cases) {
    Reply r = get(c.route, snapshot(c.path));
    EXPECT_EQ(r.status, 200u) << c.path;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.route << c.path;
  }
}

TEST_F(PassThroughRoutes, WithoutARecordTheDefaultLoginIsUsed) {
  camera->setAuth(test::FakeAuth::basic);
  // The home is fresh and this test stores no record, so the lookup by MAC finds nothing.
  EXPECT_EQ(get("/api/getStreaming", snapshot("/snap.jpg")).status, 200u);
  EXPECT_EQ(camera->requests().back().headers.get("Authorization"),
            BasicAuthClient::headerValue("admin", "vorpy"));
}

TEST_F(PassThroughRoutes, FailuresEscapeTheHandler) {
  const std::string macPart = "&mac=" + mac;
  EXPECT_THROW(get("/api/getStreaming", "mac=" + mac), MissingParameter);
  // Cutting the query at "&mac" leaves a valid snapshotUrl, so the missing MAC is the sole cause
  // of the exception.
  EXPECT_THROW(get("/api/getStreaming", snapshot("/snap.jpg").substr(0, snapshot("/snap.jpg").find("&mac"))),
               MissingParameter);
  // The host must be an IP literal: a request cannot send a camera's login elsewhere.
  EXPECT_THROW(get("/api/getStreaming", "snapshotUrl=" + kapi::encodeValue("http://localhost/snap.jpg") + macPart),
               CustomError);
  EXPECT_THROW(get("/api/getDataOnvif", "snapshotUrl=" + kapi::encodeValue("file:///etc/passwd") + macPart),
               std::invalid_argument);
  EXPECT_THROW(get("/api/getStreaming", "snapshotUrl=" + kapi::encodeValue("http://127.0.0.1:1/x") + macPart),
               net::HttpError);
  // None of the failing requests may have reached the fake camera.
  EXPECT_EQ(camera->requestCount(), 0u);
}

}  // namespace
}  // namespace cvm
