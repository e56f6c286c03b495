#pragma once
// Runs the process loop on a thread of its own for the life of the object, so a test can talk to
// servers on the loop with ordinary blocking clients. onLoop() runs a coroutine there and waits.
#include <future>
#include <thread>

#include "util/runtime.hpp"

namespace cvm::test {

class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  template <class T>
  T onLoop(Task<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(loop(), std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e) done.set_exception(e);
      else done.set_value(std::move(value)...);
    });
    return result.get();
  }
  void onLoop(Task<void> task) {
    std::promise<void> done;
    auto result = done.get_future();
    asio::co_spawn(loop(), std::move(task), [&done](std::exception_ptr e) {
      if (e) done.set_exception(e);
      else done.set_value();
    });
    result.get();
  }

 private:
  std::thread thread_;
};

}  // namespace cvm::test
