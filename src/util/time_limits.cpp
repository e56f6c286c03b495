/*
 * Holds three process-wide settings (the sleep function, the limit factor and the clock source),
 * each in a function-local static that exists from its first use. An empty function stands for the
 * real timer or the system clock.
 */
#include "util/time_limits.hpp"

namespace cvm {
namespace {

SleepFunction& sleeper() {
  static SleepFunction s;
  return s;
}

double& limitScale() {
  static double factor = 1.0;
  return factor;
}

std::function<wall_clock::Clock::time_point()>& clockSource() {
  static std::function<wall_clock::Clock::time_point()> source;
  return source;
}

}  // namespace

void wall_clock::setSource(std::function<Clock::time_point()> source) { clockSource() = std::move(source); }

wall_clock::Clock::time_point wall_clock::now() {
  const auto& source = clockSource();
  return source ? source() : Clock::now();
}

void setTimeLimitScale(double factor) { limitScale() = factor; }

std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit) {
  // The fraction is cut off, so 5 ms scaled by 0.1 becomes 0 ms.
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * limitScale()));
}

void setSleepFunction(SleepFunction sleep) { sleeper() = std::move(sleep); }

Task<void> sleepFor(std::chrono::milliseconds d) {
  if (sleeper()) {
    // The copy stays in this coroutine's frame, so the callable outlives the wait even if
    // setSleepFunction replaces the shared one meanwhile.
    SleepFunction sleep = sleeper();
    co_await sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace cvm
