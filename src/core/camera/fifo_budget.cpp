#include "core/camera/fifo_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace cvm::net {

Task<bool> FifoBudget::take(std::size_t n, std::size_t capacity, Clock::time_point deadline,
                            std::function<void()> whileWaiting) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (takeNowLocked(n, capacity)) co_return true;
    if (Clock::now() >= deadline) co_return false;
    w->n = n;
    w->ex = ex;
    w->timer = std::make_shared<asio::steady_timer>(ex, deadline);
    queue_.push_back(w);
  }
  // Leaves the queue however the wait ends (a cancelled caller may not resume at all); the units of a
  // grant that came too late go back.
  struct Leave {
    FifoBudget& b;
    std::shared_ptr<Waiter> w;
    bool keep = false;
    ~Leave() {
      std::lock_guard lock(b.mutex_);
      if (w->granted && !keep) b.held_ -= std::min(w->n, b.held_);
      b.queue_.erase(std::remove(b.queue_.begin(), b.queue_.end(), w), b.queue_.end());
      b.grantLocked();
    }
  } leave{*this, w};
  if (whileWaiting) whileWaiting();
  {
    std::lock_guard lock(mutex_);
    if (w->granted) {
      leave.keep = true;
      co_return true;
    }
  }
  // Only a grant cancels the timer; otherwise the deadline passed or the caller was cancelled.
  co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  leave.keep = w->granted;
  co_return w->granted;
}

bool FifoBudget::tryTake(std::size_t n, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  return takeNowLocked(n, capacity);
}

bool FifoBudget::takeNowLocked(std::size_t& n, std::size_t capacity) {
  capacity_ = std::max<std::size_t>(capacity, 1);
  n = std::min(n, capacity_);
  if (!queue_.empty() || held_ + n > capacity_) return false;
  held_ += n;
  return true;
}

void FifoBudget::give(std::size_t n) {
  std::lock_guard lock(mutex_);
  held_ -= std::min(n, held_);
  grantLocked();
}

void FifoBudget::grantLocked() {
  while (!queue_.empty() && held_ + queue_.front()->n <= capacity_) {
    std::shared_ptr<Waiter> w = std::move(queue_.front());
    queue_.pop_front();
    held_ += w->n;
    w->granted = true;
    asio::post(w->ex, [w] { w->timer->cancel(); });
  }
}

std::size_t FifoBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t FifoBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace cvm::net
