/*
 * Serves every listening address and every accepted connection from one poll() loop on a thread of
 * its own. The constructors open the listeners, then the eventfd, and start the thread last; the
 * destructor wakes the loop, joins it and only then closes those descriptors. The loop records
 * accepts and closes under mutex_ and signals changed_, which the waiting methods sleep on.
 */
#include "support/silent_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace cvm::test {

SilentHost::SilentHost(const std::string& address, unsigned short port, std::string answer) : answer_(std::move(answer)) {
  // Must come before the thread starts: run() copies listeners_ once, at its beginning.
  listen(address, port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

SilentHost::SilentHost(const std::vector<std::string>& addresses, unsigned short port) {
  // The position in `addresses` becomes the index that acceptOrder() reports.
  for (const auto& a : addresses) listen(a, port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

void SilentHost::listen(const std::string& address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    // Saved before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ": " + why);
  }
  // Reads the bound address back, so that port_ holds the port the kernel chose when 0 was asked
  // for.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listeners_.push_back(fd);
}

SilentHost::~SilentHost() {
  const std::uint64_t one = 1;
  // Makes the eventfd readable, which ends a poll() that otherwise has no timeout.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  for (int fd : listeners_) ::close(fd);
}

std::size_t SilentHost::accepted() const {
  std::lock_guard lock(mutex_);
  return acceptOrder_.size();
}

std::vector<std::size_t> SilentHost::acceptOrder() const {
  std::lock_guard lock(mutex_);
  return acceptOrder_;
}

std::size_t SilentHost::mostOpen() const {
  std::lock_guard lock(mutex_);
  return mostOpen_;
}

bool SilentHost::waitAccepted(std::size_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return acceptOrder_.size() >= n; });
}

std::optional<SilentHost::Clock::time_point> SilentHost::waitAllClosed(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  // Without the check for empty, 0 closed of 0 accepted would count as done at once.
  if (!changed_.wait_for(lock, within, [&] { return !acceptOrder_.empty() && closed_ == acceptOrder_.size(); }))
    return std::nullopt;
  return lastClosed_;
}

void SilentHost::run() {
  // The eventfd, the listeners, then the connections.
  std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
  // Listener k lands at fds[k + 1], behind the eventfd.
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  const std::size_t first = fds.size();
  // Runs parallel to fds: each push or erase on one must be made on the other.
  std::vector<bool> answered(first, false);  // per entry of fds
  char sink[4096];
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    // Closes first, then new connections.
    for (std::size_t i = first; i < fds.size();) {
      bool gone = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fds[i].fd, sink, sizeof sink, 0);
        // Zero is an orderly close by the peer; an error such as a reset also ends the connection,
        // but EAGAIN and EINTR leave it open.
        gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        if (n > 0 && !answer_.empty() && !answered[i]) {
          // Fits the socket's buffer on loopback; never blocks this thread.
          [[maybe_unused]] auto sent = ::send(fds[i].fd, answer_.data(), answer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          answered[i] = true;
        }
      }
      if (!gone) {
        ++i;
        continue;
      }
      ::close(fds[i].fd);
      // The next connection slides into slot i, so i is not advanced here.
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      answered.erase(answered.begin() + static_cast<std::ptrdiff_t>(i));
      std::lock_guard lock(mutex_);
      ++closed_;
      lastClosed_ = Clock::now();
      changed_.notify_all();
    }
    // Takes one connection per listener and round; poll() reports the listener again while more
    // are waiting.
    for (std::size_t l = 1; l < first; ++l) {
      if (!(fds[l].revents & POLLIN)) continue;
      const int c = ::accept4(fds[l].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      fds.push_back({c, POLLIN, 0});
      answered.push_back(false);
      std::lock_guard lock(mutex_);
      acceptOrder_.push_back(l - 1);
      // Closes of this round are already counted: with 3 accepted and 1 closed, 2 are open.
      mostOpen_ = std::max(mostOpen_, acceptOrder_.size() - closed_);
      changed_.notify_all();
    }
  }
  // Connections still open at the end are closed here without counting as closed by the peer.
  for (std::size_t i = first; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace cvm::test
