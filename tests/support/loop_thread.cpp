/*
 * Keeps the process loop running on one thread, held open while idle by a single shared guard, so
 * only one LoopThread may exist at a time.
 */
#include "support/loop_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace cvm::test {

namespace {
asio::executor_work_guard<asio::io_context::executor_type>* guard = nullptr;
}

LoopThread::LoopThread() {
  loop().restart();
  guard = new asio::executor_work_guard<asio::io_context::executor_type>(loop().get_executor());
  thread_ = std::thread([] { loop().run(); });
}

LoopThread::~LoopThread() {
  delete guard;
  guard = nullptr;
  loop().stop();
  thread_.join();
  loop().restart();
}

}  // namespace cvm::test
