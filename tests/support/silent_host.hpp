#pragma once
// Hosts that accept TCP connections on loopback addresses and never answer: they read and drop
// whatever comes, and note when each connection is closed by the other side. Given `answer`, they
// send those bytes once a connection's first bytes came (the start of a reply that never ends). One
// thread of its own serves every address, so that a close is seen even while the loop under test is
// busy, and a peer that closes one connection and then opens the next is never seen holding both.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cvm::test {

class SilentHost {
 public:
  using Clock = std::chrono::steady_clock;
  // Listens on address:port (port 0: a free one).
  explicit SilentHost(const std::string& address, unsigned short port = 0, std::string answer = {});
  // Listens on each address, all on the same port (not 0).
  SilentHost(const std::vector<std::string>& addresses, unsigned short port);
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  unsigned short port() const { return port_; }
  std::size_t accepted() const;
  // The index of the address that accepted each connection, in the order they were accepted.
  std::vector<std::size_t> acceptOrder() const;
  // The most connections that were open at once.
  std::size_t mostOpen() const;
  // Waits until at least n connections have been accepted; false when `within` ran out first.
  bool waitAccepted(std::size_t n, std::chrono::milliseconds within);
  // Waits until every accepted connection (at least one) has been closed by the peer; the time the
  // last one closed, or nothing when `within` ran out first.
  std::optional<Clock::time_point> waitAllClosed(std::chrono::milliseconds within);

 private:
  void listen(const std::string& address, unsigned short port);
  void run();
  std::vector<int> listeners_;
  int wakeFd_ = -1;  // an eventfd that ends the thread
  unsigned short port_ = 0;
  std::string answer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t closed_ = 0, mostOpen_ = 0;
  std::vector<std::size_t> acceptOrder_;
  Clock::time_point lastClosed_{};
  std::thread thread_;
};

}  // namespace cvm::test
