// The address-list search against fake cameras on free 127.x addresses: the list is capped, every
// address is read at once, and an identity reply is read only up to its size cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>

#include "discovery/device_discovery.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/silent_host.hpp"
#include "core/settings/settings_store.hpp"
#include "util/time_limits.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;

// Answers once `all` reads are in flight together (or after 5 s, so that a search that reads fewer
// at a time still ends), noting the most reads that were in flight at once.
Task<Reply> heldIdentity(std::atomic<int>* inFlight, std::atomic<int>* most, int all, std::string address) {
  const int now = ++*inFlight;
  for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int waited = 0; *most < all && waited < 500; ++waited) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  --*inFlight;
  co_return Reply::text(200, "Network.MacAddress=02:00:00:00:00:01\nNetwork.IPv4.IPAddress=" + address + "\n", "text/plain");
}

class AddressList : public ::testing::Test {
 protected:
  void SetUp() override { console::setQuiet(true); }
  void TearDown() override {
    for (auto& c : cameras) loop.onLoop(c->stop());
    console::setQuiet(false);
  }

  // A camera whose identity read is held until `all` reads are in flight, counting them.
  FakeCamera& addCamera(const std::string& address, int all = 1) {
    cameras.push_back(std::make_unique<FakeCamera>());
    FakeCamera& c = *cameras.back();
    c.setAuth(FakeAuth::digest);
    c.route("/kAPI/element.cgi",
            [this, address, all](const Request&) { return heldIdentity(&inFlight, &mostInFlight, all, address); }, true);
    loop.onLoop([](FakeCamera& c, std::string a) -> Task<void> {
      c.listenHttps(a, 443);
      co_return;
    }(c, address));
    return c;
  }

  Reply search(const std::string& list) {
    SearchLogin login{"admin", "vorpy", "", "80", "443"};
    return loop.onLoop(DeviceDiscovery::manualIpAddressSearch(login, list));
  }

  TempHome home;
  LoopThread loop;
  std::vector<std::unique_ptr<FakeCamera>> cameras;
  std::atomic<int> inFlight{0}, mostInFlight{0};
};

TEST_F(AddressList, ReadsEveryAddressAtOnceAndFindsEveryCamera) {
  constexpr int kCameras = 40;
  std::string list;
  std::vector<std::string> addresses;
  for (int i = 0; i < kCameras; ++i) {
    addresses.push_back(freeLoopbackAddress());
    addCamera(addresses.back(), kCameras);
  }
  for (const auto& a : addresses) list += a + "," + a + " ,";  // each twice: read once
  Reply reply = search(list);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  Json found = Json::parse(reply.body);
  ASSERT_EQ(found.size(), std::size_t(kCameras));
  for (std::size_t i = 0; i < addresses.size(); ++i) EXPECT_EQ(found[i]["ipAddress"], addresses[i]);
  EXPECT_EQ(mostInFlight.load(), kCameras);
  std::size_t reads = 0;
  for (const auto& c : cameras) reads += c->requestCount();
  EXPECT_LE(reads, 80u) << "each address read once (a challenge and the answer)";
}

TEST_F(AddressList, AListAboveTheCapIsRefusedWholeAndDuplicatesDoNotCount) {
  std::string tooMany, repeated;
  // Nothing is sent: the list is refused before a read starts (were it not, only loopback is asked).
  for (int i = 0; i < 257; ++i) tooMany += "127.254.254." + std::to_string(i % 256) + (i < 256 ? "" : "x") + ",";
  Reply refused = search(tooMany);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"The IP list holds more than 256 addresses."})");

  const std::string address = freeLoopbackAddress();
  addCamera(address);
  for (int i = 0; i < 1000; ++i) repeated += address + ",";
  Reply reply = search(repeated);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(Json::parse(reply.body).size(), 1u);
}

TEST_F(AddressList, AnIdentityReplyAboveItsCapGivesNoCandidate) {
  const std::string small = freeLoopbackAddress(), large = freeLoopbackAddress();
  addCamera(small);
  FakeCamera& big = *cameras.emplace_back(std::make_unique<FakeCamera>());
  Fault oversized;
  oversized.status = 200;
  oversized.body = "Network.MacAddress=02:00:00:00:00:02\nNetwork.IPv4.IPAddress=" + large + "\nSystem.Note=" +
                   std::string(100 * 1024, 'x') + "\n";
  big.setFault("/kAPI/element.cgi", oversized);
  loop.onLoop([](FakeCamera& c, std::string a) -> Task<void> {
    c.listenHttps(a, 443);
    co_return;
  }(big, large));
  Reply reply = search(small + "," + large);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  Json found = Json::parse(reply.body);
  ASSERT_EQ(found.size(), 1u) << reply.body;
  EXPECT_EQ(found[0]["ipAddress"], small);
}

// An address that accepts and never answers is given up at the list's 10 seconds: its connection is
// closed then, not at the read's own 60 seconds.
TEST_F(AddressList, AnAddressThatNeverAnswersIsClosedAtTheListsLimit) {
  const std::string camera = freeLoopbackAddress(), silent = freeLoopbackAddress();
  addCamera(camera);
  SilentHost host(silent, 443);
  // The list's 10 s become 2.5 s: room for the camera's TLS and login on a loaded machine, and still
  // far below the read's own 60 s.
  setTimeLimitScale(0.25);
  const auto began = std::chrono::steady_clock::now();
  Reply reply = search(silent + "," + camera);
  setTimeLimitScale(1);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  Json found = Json::parse(reply.body);
  ASSERT_EQ(found.size(), 1u) << reply.body;
  EXPECT_EQ(found[0]["ipAddress"], camera);
  const auto closed = host.waitAllClosed(30s);
  ASSERT_TRUE(closed) << "still open 30 s after the 2.5 s limit";
  EXPECT_LT(*closed - began, 2500ms + 3s);  // 1 s after the limit, with room for a loaded machine
}

// With fewer camera connections than addresses, the reads wait for one in the order of the list, each
// address gets its own 10 seconds once it has a connection, and a camera behind many addresses that
// never answer is still found.
TEST_F(AddressList, ReadsWaitInOrderForACameraConnectionAndStillFindTheCamera) {
  SettingsStore::instance().writeNow("cameraConnectionBudget", "4");
  constexpr std::size_t kSilent = 20;
  std::vector<std::string> silent;
  std::string list;
  for (std::size_t i = 0; i < kSilent; ++i) {
    silent.push_back(freeLoopbackAddress());
    list += silent.back() + ",";
  }
  SilentHost hosts(silent, 443);
  const std::string camera = freeLoopbackAddress();
  addCamera(camera);
  list += camera;
  setTimeLimitScale(0.15);  // 1.5 s for each read once it has a connection: room for the camera's login
  Reply reply = search(list);
  setTimeLimitScale(1);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  Json found = Json::parse(reply.body);
  ASSERT_EQ(found.size(), 1u) << reply.body;
  EXPECT_EQ(found[0]["ipAddress"], camera);
  EXPECT_LE(hosts.mostOpen(), 4u);
  EXPECT_TRUE(hosts.waitAllClosed(20s));
  // Asked once each, in the order of the list: no read passes one that waits before it.
  std::vector<std::size_t> inOrder(kSilent);
  for (std::size_t i = 0; i < kSilent; ++i) inOrder[i] = i;
  std::vector<std::size_t> order = hosts.acceptOrder();
  // Within one round of four the connections may be accepted in any order; across rounds, never.
  for (std::size_t round = 0; round + 4 <= order.size(); round += 4) std::sort(order.begin() + long(round), order.begin() + long(round) + 4);
  EXPECT_EQ(order, inOrder);
}
}  // namespace
}  // namespace cvm::test
