#pragma once
// Runs a coroutine to its end on the test's private io_context and hands back its result or its exception.
#include <exception>
#include <optional>

#include "support/test_helpers.hpp"
#include "util/runtime.hpp"

namespace cvm::test {

template <class T>
T runTask(Task<T> task) {
  asio::io_context& ctx = privateContext();
  std::exception_ptr error;
  std::optional<T> result;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void runTask(Task<void> task) {
  asio::io_context& ctx = privateContext();
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace cvm::test
