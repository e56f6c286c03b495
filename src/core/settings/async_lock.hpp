#pragma once
// A non-reentrant lock for coroutines on the loop, admitting waiters in the order they arrive.
#include <coroutine>
#include <deque>
#include <functional>

#include "util/runtime.hpp"

namespace cvm {

class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* l) : lock_(l) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { if (lock_) lock_->unlock(); }
   private:
    AsyncLock* lock_;
  };

  // Waits for the lock; the returned guard releases it.
  Task<Guard> acquire();
  bool locked() const { return locked_; }

 private:
  void unlock();
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace cvm
