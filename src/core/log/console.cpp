/*
 * Writes level-tagged lines to standard error, one at a time under a mutex, unless the quiet flag
 * has silenced them.
 */
#include "util/console.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace cvm::console {
namespace {
std::atomic<bool> quiet{false};
std::mutex mu;
}  // namespace

void setQuiet(bool q) { quiet = q; }

void write(std::string_view level, std::string_view line) {
  if (quiet) return;
  std::lock_guard lock(mu);
  std::fprintf(stderr, "[%.*s] %.*s\n", int(level.size()), level.data(), int(line.size()), line.data());
}

}  // namespace cvm::console
