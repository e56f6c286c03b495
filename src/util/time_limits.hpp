#pragma once
// Waits and time limits of camera operations, on one clock that tests can replace.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/runtime.hpp"

namespace cvm {

// The wall-clock time that schedules are read against (scheduled exports, scheduled firmware
// updates); tests put another source in place (nullptr restores the system's).
namespace wall_clock {
using Clock = std::chrono::system_clock;
void setSource(std::function<Clock::time_point()> source);
Clock::time_point now();
}  // namespace wall_clock

// A limit ran out; what() is the text that error replies show after their prefix.
struct TimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Waits d on the loop (an operation's pause: after a reset, before a reboot's reply, an upload delay).
Task<void> sleepFor(std::chrono::milliseconds d);
// Tests replace the waits to record them instead of sleeping; an empty function restores real waits.
using SleepFunction = std::function<Task<void>(std::chrono::milliseconds)>;
void setSleepFunction(SleepFunction sleep);
// Tests shorten every time limit by this factor (1 in the program) to see a limit run out quickly.
void setTimeLimitScale(double factor);
std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit);

// Waits for task at most `limit`; then cancels it and throws TimedOut(message). The cancellation reaches
// every operation the task awaits (its sockets close at once); the task then ends on its own, so it must
// own what it uses (coroutine parameters by value). Never put work under a limit that must not be cut
// half-way (a store write). When the caller itself is cancelled, the task is cancelled too.
namespace detail {

template <class T>
struct TimeLimitState {
  explicit TimeLimitState(asio::any_io_executor e) : timer(e) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;
};

template <class T>
Task<void> runWithin(std::shared_ptr<TimeLimitState<T>> st, Task<T> task) {
  try {
    st->value.emplace(co_await std::move(task));
  } catch (...) {
    st->error = std::current_exception();
  }
  st->done = true;
  st->timer.cancel();
}

}  // namespace detail

template <class T>
Task<T> withTimeLimit(Task<T> task, std::chrono::milliseconds limit, std::string message) {
  auto st = std::make_shared<detail::TimeLimitState<T>>(co_await asio::this_coro::executor);
  st->timer.expires_after(scaledLimit(limit));
  // The state (and with it the signal the task's slot is bound to) lives as long as the task.
  asio::co_spawn(st->timer.get_executor(), detail::runWithin(st, std::move(task)),
                 asio::bind_cancellation_slot(st->cancel.slot(), asio::detached));
  boost::system::error_code ec;
  if (!st->done) co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!st->done) {
    st->cancel.emit(asio::cancellation_type::terminal);
    // Woken early without the task ending: the caller was cancelled, not the limit reached.
    if (ec == asio::error::operation_aborted && asio::steady_timer::clock_type::now() < st->timer.expiry())
      throw boost::system::system_error(ec);
    throw TimedOut(message);
  }
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(*st->value);
}

}  // namespace cvm
