#include "util/runtime.hpp"

#include "util/console.hpp"

namespace cvm {

asio::io_context& loop() {
  static asio::io_context ctx{1};
  return ctx;
}

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool{4};
  return pool;
}

void spawnDetached(asio::any_io_executor ex, Task<void> task, const char* what) {
  asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      console::error("{} failed: {}", what, err.what());
    } catch (...) {
      console::error("{} failed", what);
    }
  });
}

void spawnDetached(Task<void> task, const char* what) {
  spawnDetached(loop().get_executor(), std::move(task), what);
}

}  // namespace cvm
