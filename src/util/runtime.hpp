#pragma once
// The application's one event loop and the small pool for blocking work.
//
// All application code (handlers, controllers, timers, notices) runs on the loop thread. Work that
// blocks (outside programs, file writes, JSON decoding of uncached records, PDF rendering) goes to the
// pool through runBlocking() and its result comes back to the loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace cvm {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// The process-wide loop. Tests may run it on their own thread.
asio::io_context& loop();
// The pool for blocking work (a handful of threads, made on first use).
asio::thread_pool& blockingPool();

// Outside programs (openssl, ip tools), which may each take up to their time limit, run on a pool of
// their own, so that they never hold up the blocking pool's short jobs.
asio::thread_pool& processPool();

// Decoding and walking outside input (request bodies, camera replies, logs) of more than a little
// text, beside the blocking pool so that large imports never make a store read wait behind them. Two
// lanes of one thread each: inputs up to kLargeDecodeBytes on one, larger ones on the other, so that a
// 100 KiB body never waits behind a 32 MiB import. Large decodes waiting for their lane are bounded;
// past the bound the caller gets DecodeBusy.
asio::thread_pool& decodePool();       // the lane for inputs up to kLargeDecodeBytes
asio::thread_pool& largeDecodePool();  // the lane for larger inputs

// Input up to this size is decoded where the caller is; longer input on a decode lane.
inline constexpr std::size_t kLoopDecodeBytes = 64 * 1024;
// Input longer than this takes the large lane (a camera's settings reply at its limit does not).
inline constexpr std::size_t kLargeDecodeBytes = 4 * 1024 * 1024;
// Large decodes admitted at once: the one running and those waiting behind it. Each holds its input.
inline constexpr std::size_t kLargeDecodesAdmitted = 5;

// A large decode refused because kLargeDecodesAdmitted are already running or waiting; answered 503.
struct DecodeBusy : std::runtime_error {
  DecodeBusy() : std::runtime_error("The service is busy: too many large requests are being decoded; try again shortly") {}
};

// For tests: decode jobs started on either lane since the process began (whether work left the loop),
// and the large decodes admitted now.
std::size_t decodeJobsStarted();
std::size_t largeDecodesAdmitted();

// CPU-bound work cut into parts that run at once (the runs of a long report): a thread for every
// core, kept for the life of the process so that what a thread sets up once (pango's font map is
// per thread) serves every later job. A job here never waits for another job of this pool.
asio::thread_pool& computePool();

// The process is ending: set once, at the start of shutdown, and never cleared. A long job on a pool
// reads it between parts of its work (a few thousand values or a few megabytes apart) and ends early
// by throwing StopRequested, so that the program's end does not wait for a result nobody takes.
void requestStop();
bool stopRequested();
struct StopRequested : std::runtime_error {
  StopRequested() : std::runtime_error("the program is ending") {}
};
inline void throwIfStopping() {
  if (stopRequested()) throw StopRequested{};
}

namespace detail {
// Counts the jobs that runOn has handed to a pool and whose completion has not yet been posted back,
// so that shutdownLoop can wait for them, for a bounded time: static destruction would wait for them
// without bound (a pool's destructor joins its threads) while destroying what they use.
struct PoolJobMark {
  PoolJobMark();
  ~PoolJobMark();
  PoolJobMark(PoolJobMark&& other) noexcept : owns(other.owns) { other.owns = false; }
  PoolJobMark(const PoolJobMark&) = delete;
  PoolJobMark& operator=(const PoolJobMark&) = delete;
  PoolJobMark& operator=(PoolJobMark&&) = delete;
  bool owns = true;
};
}  // namespace detail

// Runs fn() on `pool` and resumes the caller on its own executor with fn's result; an exception
// thrown by fn is rethrown in the caller.
template <class F>
auto runOn(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto wrapped = [fn = std::move(fn)]() mutable {
      fn();
      return true;
    };
    co_await runOn(pool, std::move(wrapped));
  } else {
    auto ex = co_await asio::this_coro::executor;
    std::optional<R> out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&pool, &fn, &out, ex](auto handler) mutable {
          // The mark ends when this job does, after its completion was posted (or when the pool drops
          // the job unrun).
          asio::post(pool, [fn = std::move(fn), &out, ex, h = std::move(handler), mark = detail::PoolJobMark()]() mutable {
            std::exception_ptr e;
            try {
              out.emplace(fn());
            } catch (...) {
              e = std::current_exception();
            }
            // The failure goes with the completion: this thread keeps no share of it.
            asio::post(ex, [h = std::move(h), e = std::move(e)]() mutable { std::move(h)(e); });
          });
        },
        asio::use_awaitable);
    co_return std::move(*out);
  }
}

namespace detail {
// Admits a large decode or throws DecodeBusy; leaveLargeDecode() when it has ended.
void enterLargeDecode();
void leaveLargeDecode();
void countDecodeJob();
}  // namespace detail

// fn() for `bytes` of input: where the caller is when they are at most kLoopDecodeBytes, else on the
// decode lane that their size takes (DecodeBusy when the large lane has no room). The rule for every
// decode of outside input, so that what leaves the loop does not depend on who asks.
template <class F>
auto decodeWhereItFits(std::size_t bytes, F fn) -> Task<std::invoke_result_t<F>> {
  if (bytes <= kLoopDecodeBytes) co_return fn();
  const bool large = bytes > kLargeDecodeBytes;
  if (large) detail::enterLargeDecode();
  struct Leave {
    bool large;
    ~Leave() {
      if (large) detail::leaveLargeDecode();
    }
  } leave{large};
  auto counted = [fn = std::move(fn)]() mutable {
    detail::countDecodeJob();
    return fn();
  };
  auto value = co_await runOn(large ? largeDecodePool() : decodePool(), std::move(counted));
  co_return value;
}

// runOn(blockingPool(), fn).
template <class F>
auto runBlocking(F fn) -> Task<std::invoke_result_t<F>> {
  return runOn(blockingPool(), std::move(fn));
}

// Starts a coroutine on the loop without waiting for it; an exception that escapes it is written to
// the console (it never ends the process). Shutdown cancels it (cancelDetached).
void spawnDetached(asio::any_io_executor ex, Task<void> task, const char* what);
void spawnDetached(Task<void> task, const char* what);

// Shutdown, on the loop: cancels every detached coroutine still running (what each awaits fails with
// operation_aborted) and completes once they have all ended, or after `limit`.
Task<void> cancelDetached(std::chrono::milliseconds limit);

// Whether a coroutine's cancellation state (co_await asio::this_coro::cancellation_state) says it has
// been cancelled, as cancelDetached does at shutdown: what fails after that is the cancellation itself,
// not an error to report. (Awaiting another coroutine once cancelled throws operation_aborted, so this
// is read from the state and is no coroutine of its own.)
inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// After the loop has stopped: requests the stop, waits up to `limit` for the jobs that runOn handed to
// the pools, then destroys every handler and suspended coroutine the loop still holds, while what
// they refer to still exists (not in static destruction). The loop cannot run again afterwards; I/O
// objects may still be destroyed. Calling it again does nothing. False when jobs still ran at the
// limit: the loop is then left alone, and the process must end without static destruction
// (std::_Exit), which would wait for those jobs.
bool shutdownLoop(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace cvm
