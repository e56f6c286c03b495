#include "core/settings/async_lock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvm {
namespace {

// Gives the other coroutines on the context a chance to run.
Task<void> yieldOnce() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncLock, AdmitsWaitersOneAtATimeInArrivalOrder) {
  asio::io_context ctx;
  AsyncLock lock;
  std::vector<std::string> events;
  int inside = 0;
  auto worker = [&](std::string name, int rounds) -> Task<void> {
    for (int i = 0; i < rounds; ++i) {
      auto guard = co_await lock.acquire();
      EXPECT_EQ(++inside, 1);
      events.push_back(name);
      co_await yieldOnce();
      co_await yieldOnce();
      --inside;
    }
  };
  // "a" takes the lock, "b" and "c" queue; when "a" releases and asks again it must queue behind them.
  for (auto [name, rounds] : {std::pair{"a", 2}, {"b", 1}, {"c", 2}}) {
    asio::co_spawn(ctx, worker(name, rounds), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }
  ctx.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "c", "a", "c"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, ReleasedWhenTheHolderFails) {
  asio::io_context ctx;
  AsyncLock lock;
  bool secondRan = false;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto guard = co_await lock.acquire();
        co_await yieldOnce();
        throw std::runtime_error("holder failed");
      },
      [](std::exception_ptr e) { EXPECT_TRUE(e); });
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto guard = co_await lock.acquire();
        secondRan = true;
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  ctx.run();
  EXPECT_TRUE(secondRan);
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace cvm
