// The scheme race of a camera read by its address, against the fake camera on a free 127.x address:
// HTTPS has a head start, plain HTTP follows, and an HTTPS answer is preferred.
#include <gtest/gtest.h>

#include "discovery/device_discovery.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/silent_host.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {
namespace {

class SchemeRace : public ::testing::Test {
 protected:
  void SetUp() override {
    console::setQuiet(true);
    camera.setAuth(FakeAuth::digest);
    camera.set("Network.Https.Enabled", "0");
    camera.set("Network.Https.Port", "443");
    camera.set("Network.Http.Enabled", "1");
    camera.set("Network.Http.Port", "80");
  }
  void TearDown() override {
    loop.onLoop(camera.stop());
    setTimeLimitScale(1);
    console::setQuiet(false);
  }
  void listen(bool https) {
    loop.onLoop([](FakeCamera& c, std::string a, bool https) -> Task<void> {
      c.listenHttp(a, 80);
      if (https) c.listenHttps(a, 443);
      co_return;
    }(camera, address, https));
  }
  std::map<std::string, std::string> race() { return loop.onLoop(DeviceDiscovery::getHttpMethodDetail(address, "admin", "vorpy")); }

  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
};

TEST_F(SchemeRace, HttpIsReadWhenHttpsTakesConnectionsButNeverAnswers) {
  listen(false);
  // The real limits: plain HTTP starts after HTTPS's 3 s head start and has the 7 s left of the race
  // for its exchange, which a loaded machine needs (a tenth of that was not always enough).
  // Port 443 completes the TCP handshake and then stays silent, as a port that drops packets does
  // for as long as the client waits.
  SilentHost silent(address, 443);
  const auto settings = race();
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(settings, (std::map<std::string, std::string>{{"Network.Http.Enabled", "1"}, {"Network.Http.Port", "80"},
                                                          {"Network.Https.Enabled", "0"}, {"Network.Https.Port", "443"}}));
  EXPECT_EQ(DeviceDiscovery::getCameraDetailUrl(settings, address).substr(0, 7), "http://");
  // The read that lost is cut when the race is decided: its connection closes then, not at its own
  // 20 seconds.
  const auto closed = silent.waitAllClosed(std::chrono::seconds(30));
  ASSERT_TRUE(closed);
  EXPECT_LT(*closed - answered, std::chrono::seconds(3));
}

TEST_F(SchemeRace, AnHttpsAnswerWithinItsHeadStartLeavesHttpUnasked) {
  listen(true);
  // A head start of 30 s: long enough for a sanitised TLS handshake and login on any loaded machine.
  setTimeLimitScale(10);
  EXPECT_EQ(race().at("Network.Http.Port"), "80");
  for (const auto& r : camera.requests()) EXPECT_TRUE(r.https) << r.target;
}

}  // namespace
}  // namespace cvm::test
