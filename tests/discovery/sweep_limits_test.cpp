// Range sweeps that outlive their use: a sweep stops once its client has gone, and only a few run at
// once. Every probe goes to 127.253.0.0/16 (loopback), where nothing answers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>

#include "discovery/device_discovery.hpp"
#include "support/loop_thread.hpp"
#include "util/console.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;

class SweepLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    console::setQuiet(true);
    discoveryTiming().sweepPort = 0;  // any free port: sweeps of other tests keep theirs
    discoveryTiming().sweepPace = 2ms;
    discoveryTiming().sweepListen = 200ms;
  }
  void TearDown() override {
    gone = true;
    for (auto& s : running)
      if (s.valid()) s.wait_for(10s);
    discoveryTiming() = DiscoveryTiming{};
    console::setQuiet(false);
  }

  std::future<Reply> sweep(const std::string& range) {
    SearchLogin login{"admin", "vorpy", "", "80", "443"};
    std::function<bool()> clientGone = [this] { return gone.load(); };
    return asio::co_spawn(loop(), DeviceDiscovery::startDiscovery(login, range, clientGone), asio::use_future);
  }

  LoopThread loop_;
  std::atomic<bool> gone{false};
  std::vector<std::future<Reply>> running;
};

TEST_F(SweepLimits, FourAtOnceAndEachEndsWhenItsClientGoes) {
  // Four sweeps of 65,536 addresses each: minutes of probing if nothing stops them.
  for (int i = 0; i < 4; ++i) running.push_back(sweep("127.253.0.0,127.253.255.255"));
  std::this_thread::sleep_for(300ms);
  for (auto& s : running) EXPECT_EQ(s.wait_for(0s), std::future_status::timeout);

  Reply fifth = sweep("127.253.0.1,127.253.0.1").get();
  EXPECT_EQ(fifth.status, 503u);
  EXPECT_EQ(fifth.body, R"({"error":"Too many range searches at once (at most 4); try again when one has finished"})");

  // Left alone, each would probe for minutes; a bound far beyond what ending takes on a loaded machine.
  gone = true;
  for (auto& s : running) {
    ASSERT_EQ(s.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(s.get().status, 200u);
  }
  running.clear();

  // Their places are free again.
  gone = false;
  EXPECT_EQ(sweep("127.253.0.1,127.253.0.2").get().status, 200u);
}

}  // namespace
}  // namespace cvm::test
