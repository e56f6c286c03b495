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

// Decoding and walking large inputs (request bodies and camera replies of more than a little text):
// a lane of its own beside the blocking pool, so that four large imports at once never make a small
// request's store read wait behind them.
asio::thread_pool& decodePool();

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

// runOn(decodePool(), fn).
template <class F>
auto runDecoding(F fn) -> Task<std::invoke_result_t<F>> {
  return runOn(decodePool(), std::move(fn));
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
