#include "util/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "util/console.hpp"

namespace cvm {

namespace {

// The loop, with the teardown that io_context keeps to itself. Shutting its services down destroys
// every queued handler and suspended coroutine; the services themselves stay until the loop's own
// destruction, so I/O objects may still be destroyed afterwards.
struct Loop : asio::io_context {
  Loop() : asio::io_context(1) {}
  void finish() { shutdown(); }
};

// Never destroyed: statics that hold I/O objects or lists of waiting handlers go away after it, and a
// handler that such a list hands over while shutdownLoop destroys the frames lands in the queue of a
// loop that has shut down, where it stays (destroying it at exit would destroy its frame then).
Loop& theLoop() {
  static auto* ctx = new Loop;
  return *ctx;
}

// Detached coroutines, so that shutdown can cancel them. Each emits on its own executor.
struct Detached {
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  std::list<std::shared_ptr<Detached>>::iterator at;  // its place in the list, to leave it at once
};

struct DetachedList {
  std::mutex mutex;
  std::list<std::shared_ptr<Detached>> items;
  asio::steady_timer* drained = nullptr;  // loop thread only
};

DetachedList& detached() {
  static auto* list = new DetachedList;  // outlives every static that may still spawn
  return *list;
}

std::atomic<bool> stopping{false};

// Jobs of runOn in flight; never destroyed, since pool threads may still end a job during exit.
struct PoolJobs {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

PoolJobs& poolJobs() {
  static auto* jobs = new PoolJobs;
  return *jobs;
}

}  // namespace

void requestStop() { stopping.store(true, std::memory_order_relaxed); }
bool stopRequested() { return stopping.load(std::memory_order_relaxed); }

detail::PoolJobMark::PoolJobMark() {
  std::lock_guard lock(poolJobs().mutex);
  ++poolJobs().running;
}

detail::PoolJobMark::~PoolJobMark() {
  if (!owns) return;
  auto& jobs = poolJobs();
  std::lock_guard lock(jobs.mutex);
  if (--jobs.running == 0) jobs.ended.notify_all();
}

asio::io_context& loop() { return theLoop(); }

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool{4};
  return pool;
}

asio::thread_pool& decodePool() {
  static asio::thread_pool pool{1};
  return pool;
}

asio::thread_pool& largeDecodePool() {
  static asio::thread_pool pool{1};
  return pool;
}

namespace {
std::atomic<std::size_t> largeDecodes{0};
std::atomic<std::size_t> decodeJobs{0};
}  // namespace

void detail::enterLargeDecode() {
  std::size_t now = largeDecodes.load();
  do {
    if (now >= kLargeDecodesAdmitted) throw DecodeBusy();
  } while (!largeDecodes.compare_exchange_weak(now, now + 1));
}

void detail::leaveLargeDecode() { --largeDecodes; }

void detail::countDecodeJob() { ++decodeJobs; }

std::size_t decodeJobsStarted() { return decodeJobs.load(); }

std::size_t largeDecodesAdmitted() { return largeDecodes.load(); }

asio::thread_pool& computePool() {
  static asio::thread_pool pool{std::max(2u, std::thread::hardware_concurrency())};
  return pool;
}

asio::thread_pool& processPool() {
  static asio::thread_pool pool{4};
  return pool;
}

void spawnDetached(asio::any_io_executor ex, Task<void> task, const char* what) {
  auto entry = std::make_shared<Detached>();
  entry->ex = ex;
  {
    std::lock_guard lock(detached().mutex);
    detached().items.push_back(entry);
    entry->at = std::prev(detached().items.end());
  }
  auto& slot = entry->signal;
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot.slot(), [what, entry](std::exception_ptr e) {
    {
      auto& list = detached();
      std::lock_guard lock(list.mutex);
      list.items.erase(entry->at);  // a thousand reads that end together must not each walk the list
      if (list.items.empty() && list.drained) list.drained->cancel();
    }
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (err.code() != asio::error::operation_aborted) console::error("{} failed: {}", what, err.what());
    } catch (const std::exception& err) {
      console::error("{} failed: {}", what, err.what());
    } catch (...) {
      console::error("{} failed", what);
    }
  }));
}

void spawnDetached(Task<void> task, const char* what) {
  spawnDetached(loop().get_executor(), std::move(task), what);
}

Task<void> cancelDetached(std::chrono::milliseconds limit) {
  asio::steady_timer drained(co_await asio::this_coro::executor, limit);
  std::list<std::shared_ptr<Detached>> running;
  {
    auto& list = detached();
    std::lock_guard lock(list.mutex);
    running = list.items;
    list.drained = &drained;
  }
  for (auto& entry : running)
    asio::dispatch(entry->ex, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
  bool empty;
  {
    std::lock_guard lock(detached().mutex);
    empty = detached().items.empty();
  }
  if (!empty) co_await drained.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(detached().mutex);
  detached().drained = nullptr;
}

bool shutdownLoop(std::chrono::milliseconds limit) {
  requestStop();
  {
    auto& jobs = poolJobs();
    std::unique_lock lock(jobs.mutex);
    if (!jobs.ended.wait_for(lock, limit, [&] { return jobs.running == 0; })) return false;
  }
  theLoop().finish();
  return true;
}

}  // namespace cvm
