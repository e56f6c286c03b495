#include "support/silent_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace cvm::test {

SilentHost::SilentHost(const std::string& address, unsigned short port, std::string answer) : answer_(std::move(answer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 1024) != 0) {
    const std::string why = std::strerror(errno);
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on " + address + ": " + why);
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

SilentHost::~SilentHost() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  ::close(listenFd_);
}

std::size_t SilentHost::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::optional<SilentHost::Clock::time_point> SilentHost::firstAccepted() const {
  std::lock_guard lock(mutex_);
  return firstAccepted_;
}

std::size_t SilentHost::open() const {
  std::lock_guard lock(mutex_);
  return accepted_ - closed_;
}

bool SilentHost::waitAccepted(std::size_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return accepted_ >= n; });
}

std::optional<SilentHost::Clock::time_point> SilentHost::waitAllClosed(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, within, [&] { return accepted_ > 0 && closed_ == accepted_; })) return std::nullopt;
  return lastClosed_;
}

void SilentHost::run() {
  std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
  std::vector<bool> answered{false, false};  // per entry of fds
  char sink[4096];
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        fds.push_back({c, POLLIN, 0});
        answered.push_back(false);
        if (gauge_) {
          const int now = ++gauge_->open;
          for (int seen = gauge_->most; now > seen && !gauge_->most.compare_exchange_weak(seen, now);) {
          }
        }
        std::lock_guard lock(mutex_);
        ++accepted_;
        if (!firstAccepted_) firstAccepted_ = Clock::now();
        changed_.notify_all();
      }
    }
    for (std::size_t i = 2; i < fds.size();) {
      bool gone = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fds[i].fd, sink, sizeof sink, 0);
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
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      answered.erase(answered.begin() + static_cast<std::ptrdiff_t>(i));
      if (gauge_) --gauge_->open;
      std::lock_guard lock(mutex_);
      ++closed_;
      lastClosed_ = Clock::now();
      changed_.notify_all();
    }
  }
  for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace cvm::test
