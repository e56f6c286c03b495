#pragma once
// Small helpers that many tests share.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/routes/reply.hpp"

namespace cvm::test {

// The whole file as bytes ("" when it cannot be read).
std::string slurp(const std::filesystem::path& file);
// The member names of a JSON object, in order.
std::vector<std::string> keysOf(const Json& object);
// A TCP port on 127.0.0.1 that nothing listens on right now.
unsigned short freePort();

// An io_context for a test to run on its own thread in place of the process loop, restarted for each
// use. It is never destroyed: the pool thread that posted the last completion may still be inside
// post() when run() returns.
boost::asio::io_context& privateContext();

// While it lives, the program's waits (sleepFor) are recorded into `into` instead of slept.
class RecordedWaits {
 public:
  explicit RecordedWaits(std::vector<std::chrono::milliseconds>& into);
  ~RecordedWaits();
  RecordedWaits(const RecordedWaits&) = delete;
  RecordedWaits& operator=(const RecordedWaits&) = delete;
};

}  // namespace cvm::test
