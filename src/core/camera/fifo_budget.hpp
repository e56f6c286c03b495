#pragma once
// A budget of units (connections, bytes) shared by every client of the process, whose waiters are
// served strictly in the order they came, each until its own deadline, without polling.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "util/runtime.hpp"

namespace cvm::net {

class FifoBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes n units (at most the whole capacity) of a budget of `capacity` units (the latest capacity
  // given wins). When they do not fit, or others wait already, waits behind those until they fit or
  // `deadline` passes; `whileWaiting` is called once the wait begins (to free units held for later
  // use). False when the deadline passed first or the caller was cancelled.
  Task<bool> take(std::size_t n, std::size_t capacity, Clock::time_point deadline,
                  std::function<void()> whileWaiting = {});
  // Takes n units only when they fit now and nobody waits.
  bool tryTake(std::size_t n, std::size_t capacity);
  void give(std::size_t n);

  std::size_t held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::size_t n = 0;
    asio::any_io_executor ex;
    std::shared_ptr<asio::steady_timer> timer;
    bool granted = false;
  };
  // Sets the capacity, clamps n to it and takes n when they fit now and nobody waits.
  bool takeNowLocked(std::size_t& n, std::size_t capacity);
  // Grants the waiters at the front that fit now; each is woken on its own executor.
  void grantLocked();

  mutable std::mutex mutex_;
  std::size_t capacity_ = 1;
  std::size_t held_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace cvm::net
