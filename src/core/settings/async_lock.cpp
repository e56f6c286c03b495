#include "core/settings/async_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <memory>

namespace cvm {

Task<AsyncLock::Guard> AsyncLock::acquire() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // The queue holds copyable callables; the completion handler is move-only.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.emplace_back([h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
  // unlock() handed the lock straight to this waiter: it never became free in between.
  co_return Guard(this);
}

void AsyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next();
}

}  // namespace cvm
