#pragma once
// A host that accepts TCP connections on a loopback address and never answers: it reads and drops
// whatever comes, and notes when each connection is closed by the other side. Given `answer`, it
// sends those bytes once a connection's first bytes came (the start of a reply that never ends). Runs on a thread of its
// own, so that it sees a close even while the loop under test is busy.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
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
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  // Open connections of several hosts together, and the most there were at once.
  struct Gauge {
    std::atomic<int> open{0}, most{0};
  };
  void countIn(Gauge* gauge) { gauge_ = gauge; }  // before the first connection

  unsigned short port() const { return port_; }
  std::optional<Clock::time_point> firstAccepted() const;
  std::size_t accepted() const;
  std::size_t open() const;  // accepted and not yet closed by the peer
  // Waits until at least n connections have been accepted; false when `within` ran out first.
  bool waitAccepted(std::size_t n, std::chrono::milliseconds within);
  // Waits until every accepted connection (at least one) has been closed by the peer; the time the
  // last one closed, or nothing when `within` ran out first.
  std::optional<Clock::time_point> waitAllClosed(std::chrono::milliseconds within);

 private:
  void run();
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd that ends the thread
  unsigned short port_ = 0;
  std::string answer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t accepted_ = 0, closed_ = 0;
  Clock::time_point lastClosed_{};
  std::optional<Clock::time_point> firstAccepted_;
  Gauge* gauge_ = nullptr;
  std::thread thread_;
};

}  // namespace cvm::test
