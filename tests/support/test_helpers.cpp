/*
 * Gives tests file contents, JSON keys, a port, a reusable io_context and a recorder for waits.
 */
#include "support/test_helpers.hpp"

#include "util/time_limits.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

namespace cvm::test {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

unsigned short freePort() {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose; the acceptor releases the port on return, for the caller to
  // bind.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

boost::asio::io_context& privateContext() {
  static auto* ctx = new boost::asio::io_context(1);
  // Clears the stopped state that a finished run() leaves behind; no run() may be active here.
  ctx->restart();
  return *ctx;
}

RecordedWaits::RecordedWaits(std::vector<std::chrono::milliseconds>& into) {
  // Holds a reference, so `into` must outlive this object.
  setSleepFunction([&into](std::chrono::milliseconds d) -> Task<void> {
    into.push_back(d);
    co_return;
  });
}

RecordedWaits::~RecordedWaits() { setSleepFunction({}); }

}  // namespace cvm::test
