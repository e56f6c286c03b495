// What camera exchanges hold while they run, and that they give it back: a time limit closes the
// exchange's socket when it runs out; camera connections and reply bytes are budgets whose waiters
// are served in order, and a request refused for room fails as "busy", never as an unreachable camera.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "core/camera/camera_fixture.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/fifo_budget.hpp"
#include "core/camera/http_transport.hpp"
#include "support/silent_host.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Until pred() holds, for `within` at most (the state it waits for comes from the loop's thread).
template <class P>
bool eventually(P pred, std::chrono::milliseconds within = 20s) {
  const auto until = Clock::now() + within;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TransportLimits : public CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    console::setQuiet(true);
  }
  void TearDown() override {
    setTimeLimitScale(1);
    console::setQuiet(false);
    CameraFixture::TearDown();
  }
  // Starts the task on the loop; `done` counts it when it ends, `into` keeps its result.
  static void start(Task<void> task, std::atomic<int>& done) {
    asio::co_spawn(loop(), std::move(task), [&done](std::exception_ptr) { ++done; });
  }
  static void start(Task<FetchResult> task, std::atomic<int>& done, std::optional<FetchResult>* into) {
    start(keep(std::move(task), into), done);
  }
  // Runs the task on the loop and waits for its result.
  FetchResult now(Task<FetchResult> task) { return *loopThread.onLoop(maybe(std::move(task))); }
  static Task<std::optional<FetchResult>> maybe(Task<FetchResult> task) {
    FetchResult r = co_await std::move(task);
    co_return r;
  }
  static Task<void> keep(Task<FetchResult> task, std::optional<FetchResult>* into) {
    FetchResult r = co_await std::move(task);
    into->emplace(std::move(r));
  }
};

// At the limit, the exchange is cut: the peer that accepted and never answered sees its connection
// closed then, not at the exchange's own 60 seconds; the caller hears the limit's text. Both the TLS
// handshake and the wait for a reply are cut.
TEST_F(TransportLimits, ATimeLimitClosesTheExchangesConnection) {
  struct Row {
    const char* scheme;
  };
  for (const Row row : {Row{"http"}, Row{"https"}}) {
    SCOPED_TRACE(row.scheme);
    SilentHost host("127.0.0.1");
    setTimeLimitScale(0.02);  // 10 s become 200 ms
    const std::string url = std::string(row.scheme) + "://127.0.0.1:" + std::to_string(host.port()) + "/kAPI/x.cgi";
    const auto began = Clock::now();
    auto limited = [](std::string url) -> Task<std::string> {
      auto exchange = kapi::fetchGet({"admin", "vorpy"}, std::move(url));
      try {
        FetchResult r = co_await withTimeLimit(std::move(exchange), 10s, "no answer within 10 seconds");
        co_return "finished: " + (r.isError() ? r.error() : r.value());
      } catch (const TimedOut& e) {
        co_return e.what();
      }
    };
    EXPECT_EQ(loopThread.onLoop(limited(url)), "no answer within 10 seconds");
    ASSERT_EQ(host.accepted(), 1u);
    const auto closed = host.waitAllClosed(20s);
    ASSERT_TRUE(closed) << "the connection was still open 20 s after the 200 ms limit";
    // 1 s after the limit, with room for a loaded machine; the exchange's own limit is 60 s.
    EXPECT_LT(*closed - began, 200ms + 3s);
  }
}

// Served strictly in the order they came: a small request never passes a larger one that waits, a
// waiter whose deadline passes (or that is cancelled) leaves the line to the next.
TEST_F(TransportLimits, BudgetWaitersAreServedInOrder) {
  auto budget = std::make_shared<net::FifoBudget>();
  auto order = std::make_shared<std::vector<std::string>>();
  auto waiter = [](std::shared_ptr<net::FifoBudget> b, std::shared_ptr<std::vector<std::string>> order,
                   std::string name, std::size_t n, std::chrono::milliseconds within) -> Task<void> {
    const bool got = co_await b->take(n, 4, Clock::now() + within);
    order->push_back(name + (got ? " got" : " gave up"));
  };
  asio::cancellation_signal cancelD;
  loopThread.onLoop([](std::shared_ptr<net::FifoBudget> b) -> Task<void> {
    const bool got = co_await b->take(3, 4, Clock::now());  // 3 of 4 held at once
    EXPECT_TRUE(got);
  }(budget));
  std::atomic<int> ended{0};
  start(waiter(budget, order, "A", 2, 60s), ended);    // waits: 3 + 2 > 4
  start(waiter(budget, order, "B", 1, 60s), ended);    // would fit, but A came first
  start(waiter(budget, order, "C", 4, 300ms), ended);  // gives up at its deadline
  asio::co_spawn(loop(), waiter(budget, order, "D", 1, 60s),
                 asio::bind_cancellation_slot(cancelD.slot(), [&ended](std::exception_ptr) { ++ended; }));
  ASSERT_TRUE(eventually([&] { return ended == 1; }));  // C
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 3; }));
  loopThread.onLoop([](asio::cancellation_signal& s) -> Task<void> {
    s.emit(asio::cancellation_type::terminal);
    co_return;
  }(cancelD));
  ASSERT_TRUE(eventually([&] { return ended == 2; }));
  EXPECT_EQ(budget->waiting(), 2u);
  budget->give(3);
  ASSERT_TRUE(eventually([&] { return ended == 4; }));
  const std::vector<std::string> expected{"C gave up", "D gave up", "A got", "B got"};
  EXPECT_EQ(*order, expected);
  EXPECT_EQ(budget->held(), 3u);
}

// With every camera connection taken, a request waits for one within its own time and then fails as
// busy (not as an unreachable camera); a connection kept idle gives way to a request that waits.
TEST_F(TransportLimits, TheConnectionBudgetMakesRequestsWaitThenRefusesThemAsBusy) {
  setting("cameraConnectionBudget", "2");
  auto silent = std::make_unique<SilentHost>("127.0.0.1");
  const std::string hanging = "http://127.0.0.1:" + std::to_string(silent->port()) + "/kAPI/x.cgi";
  camera->set("System.FriendlyName", "Cam");
  const std::string read = httpUrl("/kAPI/element.cgi?action=read&group=System.FriendlyName");

  // A connection left idle by a finished read and one held by an exchange that hangs fill the
  // budget; the next request takes the idle connection's place.
  FetchResult first = now(kapi::fetchGet({"admin", "vorpy"}, read));
  ASSERT_TRUE(first.isSuccess()) << first.error();
  std::atomic<int> ended{0};
  std::optional<FetchResult> held1, held2;
  start(kapi::fetchGet({"admin", "vorpy"}, hanging), ended, &held1);
  start(kapi::fetchGet({"admin", "vorpy"}, hanging), ended, &held2);
  ASSERT_TRUE(silent->waitAccepted(2, 20s)) << "the idle connection was not closed for a request that waited";

  // Both held by hanging exchanges: a read waits its whole (shortened) time and fails as busy.
  setting("cameraRequestTimeoutMs", "300");
  FetchResult refused = now(kapi::fetchGet({"admin", "vorpy"}, read));
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.kind(), FailureKind::busy) << refused.error();
  EXPECT_NE(refused.error().find("busy"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("too many camera connections"), std::string::npos) << refused.error();

  // Once the hanging exchanges end, their connections are given back and the next read passes.
  silent.reset();
  ASSERT_TRUE(eventually([&] { return ended == 2; }));
  EXPECT_EQ(held1->kind(), FailureKind::unreachable);
  setting("cameraRequestTimeoutMs", "60000");
  FetchResult after = now(kapi::fetchGet({"admin", "vorpy"}, read));
  EXPECT_TRUE(after.isSuccess()) << after.error();
}

// Replies are counted as their bytes come: two file replies that stall half-way hold only what they
// received, a settings reply never waits behind them, and a file reply that finds no room before its
// time fails as busy.
TEST_F(TransportLimits, StalledFileRepliesNeitherStarveSmallRepliesNorPassAsUnreachable) {
  setting("cameraReplyBudgetBytes", std::to_string(256 * 1024));
  // Each stalled reply holds its 40 KiB and room for one more read: 128 KiB, half the budget.
  const std::string chunk(40 * 1024, 'x');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  const std::string stalled = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + chunk + "\r\n";
  auto first = std::make_unique<SilentHost>("127.0.0.1", 0, stalled);
  auto second = std::make_unique<SilentHost>("127.0.0.2", 0, stalled);
  auto fileRead = [](std::string url) -> Task<FetchResult> {
    net::HttpRequest request;
    request.url = std::move(url);
    CameraLogin login{"admin", "vorpy"};  // named: GCC 12 destroys a braced temporary in co_await twice
    Task<FetchResult> reading = kapi::fetch(std::move(login), std::move(request), net::cameraFileFetchOptions());
    FetchResult r = co_await std::move(reading);
    co_return r;
  };
  std::atomic<int> ended{0};
  std::optional<FetchResult> r1, r2;
  start(fileRead("http://127.0.0.1:" + std::to_string(first->port()) + "/backup"), ended, &r1);
  start(fileRead("http://127.0.0.2:" + std::to_string(second->port()) + "/backup"), ended, &r2);
  ASSERT_TRUE(eventually([&] { return net::fileReplyBytesHeld() == 256 * 1024; })) << net::fileReplyBytesHeld();

  // A settings read answers at once.
  camera->set("System.FriendlyName", "Cam");
  const auto began = Clock::now();
  FetchResult small = now(kapi::fetchGet({"admin", "vorpy"}, httpUrl("/kAPI/element.cgi?action=read&group=System.FriendlyName")));
  ASSERT_TRUE(small.isSuccess()) << small.error();
  EXPECT_EQ(small.value(), "System.FriendlyName=Cam\n");
  EXPECT_LT(Clock::now() - began, 10s);

  // A third file reply finds no room within its time: busy, with a text that says so.
  setting("cameraRequestTimeoutMs", "300");
  SilentHost third("127.0.0.3", 0, stalled);
  FetchResult refused = now(fileRead("http://127.0.0.3:" + std::to_string(third.port()) + "/backup"));
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.kind(), FailureKind::busy) << refused.error();
  EXPECT_NE(refused.error().find("busy"), std::string::npos) << refused.error();
  first.reset();
  second.reset();
  ASSERT_TRUE(eventually([&] { return ended == 2; }));
}

}  // namespace
}  // namespace cvm::test
