// A file uploaded to a camera is read from the disk piece by piece while it is sent: it must arrive
// whole and in order, over HTTP and HTTPS, with each login the camera may ask for, and only once.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/server/multipart.hpp"
#include "maintenance/camera_upload.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"

namespace cvm::test {
namespace {

class CameraFileUpload : public ::testing::Test {
 protected:
  CameraFileUpload() {
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 0);
      camera.listenHttps(address, 0);
      co_return;
    }());
    camera.setCanned("/kAPI/firmwareupgrade.cgi", Reply::text(200, "OK\n", "text/plain"));
    // Several pieces of the sender's buffer and a ragged end.
    std::mt19937 random(7);
    content.resize((std::size_t(3) << 20) + 5);
    for (char& c : content) c = char(random());
    std::ofstream(file, std::ios::binary) << content;
  }
  ~CameraFileUpload() override { loop.onLoop(camera.stop()); }

  net::HttpResponse upload(const std::string& url, const std::filesystem::path& from) {
    CameraUpload u;
    u.url = url;
    u.fieldName = "name";
    u.fileName = "fw.tar";
    u.file = from;
    return loop.onLoop(uploadToCamera(CameraLogin{"admin", "vorpy"}, std::move(u)));
  }
  // An ordinary camera request, after which the camera client offers the login to that place at once.
  void requestThroughCameraClient(const std::string& url) {
    loop.onLoop([](std::string to) -> Task<void> {
      NegotiatingHttpClient client("admin", "vorpy");
      co_await client.get(std::move(to));
    }(url));
  }

  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  std::string content;
  std::filesystem::path file = home.path() / "fw.tar";
};

TEST_F(CameraFileUpload, AFileOfManyPiecesArrivesWhole) {
  struct Case {
    const char* name;
    FakeAuth auth;
    std::string qop;  // of a Digest challenge; auth-int needs the whole body for its digest
    bool https;
  } cases[] = {
      {"digest", FakeAuth::digest, "auth", false},
      {"digest auth-int", FakeAuth::digest, "auth-int", false},
      {"basic over https", FakeAuth::basic, "", true},
      // A camera that serves only HTTP with Basic: answered as its other requests are.
      {"basic over http", FakeAuth::basic, "", false},
      {"no login asked", FakeAuth::none, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera.setAuth(c.auth);
    FakeDigest digest;
    digest.qop = c.qop;
    camera.setDigest(digest);
    const std::string url = c.https ? "https://" + address + ":" + std::to_string(camera.httpsPort()) + "/kAPI/firmwareupgrade.cgi?"
                                    : "http://" + address + ":" + std::to_string(camera.httpPort()) + "/kAPI/firmwareupgrade.cgi?";
    // A login remembered for the place is still held back until the upload's pre-flight is challenged.
    requestThroughCameraClient(url);
    camera.clearRequests();
    net::HttpResponse reply = upload(url, file);
    EXPECT_EQ(reply.status, 200u);
    const auto sent = camera.requests();
    ASSERT_FALSE(sent.empty());
    // No login before the camera asks for one, and the file goes once.
    EXPECT_FALSE(sent.front().headers.has("Authorization"));
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return !r.body.empty(); }), 1);
    const auto& last = sent.back();
    EXPECT_EQ(last.headers.has("Authorization"), c.auth != FakeAuth::none);
    EXPECT_EQ(last.headers.get("Content-Length"), std::to_string(last.body.size()));
    auto parts = parseMultipart(std::string(*last.headers.get("Content-Type")), last.body);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].filename, "fw.tar");
    EXPECT_TRUE(parts[0].data == content);  // not EXPECT_EQ: a mismatch would print 3 MiB
  }
}

TEST_F(CameraFileUpload, AFileThatCannotBeReadFailsTheUpload) {
  const std::string url = "http://" + address + ":" + std::to_string(camera.httpPort()) + "/kAPI/firmwareupgrade.cgi?";
  EXPECT_THROW(upload(url, home.path() / "missing.tar"), std::exception);
  EXPECT_THROW(upload(url, home.path()), std::exception);  // a folder
}

}  // namespace
}  // namespace cvm::test
