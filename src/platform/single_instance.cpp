/*
 * Lets one process per folder and name win a file lock, and lets later ones pass it their
 * arguments over a Unix socket. The winner calls acquire() and then serve(), whose worker thread
 * takes one client at a time, reads until that client closes, decodes the JSON and posts the list
 * to the caller's executor. The others call sendToFirst(). The destructor ends the worker through
 * a pipe before it closes the descriptors both of them use.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

namespace cvm {
namespace {

using Json = nlohmann::ordered_json;

// Reports the current errno, so it must still hold the failed call's code; callers set it
// themselves where no system call failed or another call came in between.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_un address(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The comparison is >= because the terminating zero needs a byte too: with Linux's 108-byte
  // sun_path the longest path is 107 bytes.
  if (p.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    fail("single-instance socket path " + p);
  }
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  return a;
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// Parses without exceptions; bad JSON and non-arrays give nullopt, while [] gives an empty list.
// For example, ["a", 5, null] becomes the texts a, 5 and null.
std::optional<std::vector<std::string>> decode(const std::string& message) {
  Json value = Json::parse(message, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : value)
    texts.push_back(element.is_string() ? element.get<std::string>()
                                        : element.dump(-1, ' ', false, Json::error_handler_t::replace));
  return texts;
}

// Waits up to 2 s for `fd` to become readable; returns early when `wakeFd` is signalled.
enum class Wait { Data, Stop, Timeout };
Wait waitReadable(int fd, int wakeFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, 2000);
    if (n < 0 && errno == EINTR) continue;
    // A poll() error other than EINTR is reported as a timeout as well. After EINTR the full 2 s
    // start again.
    if (n <= 0) return Wait::Timeout;
    // Stop wins when both are ready, so waiting clients cannot delay the shutdown. A hangup on fd
    // counts as Data and is left for the following read to find.
    return fds[1].revents ? Wait::Stop : Wait::Data;
  }
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
  // The worker must be joined before the descriptors it polls are closed. It never reads the byte,
  // so the pipe stays readable and whichever wait comes next sees the stop.
  if (worker_.joinable()) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wakeFds_[1], &c, 1);
    worker_.join();
  }
  for (int fd : wakeFds_)
    if (fd >= 0) ::close(fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    // Only the holder of the lock binds the socket, so the file is still ours.
    ::unlink(socketPath().c_str());
  }
  // Released last: once the lock is free another instance may bind its own socket, which the
  // unlink above would then remove.
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::filesystem::path SingleInstance::socketPath() const { return folder_ / (name_ + ".sock"); }
std::filesystem::path SingleInstance::lockPath() const { return folder_ / (name_ + ".lock"); }

SingleInstance::Role SingleInstance::acquire() {
  // Only the flock counts, not the file's existence, so the file may stay behind: the kernel drops
  // the lock when the process ends, even by a crash. O_CLOEXEC keeps programs started from here
  // from holding the lock on.
  int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("single-instance lock " + lockPath().native());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() may change errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Role::Second;
    errno = e;
    fail("single-instance lock " + lockPath().native());
  }
  lockFd_ = fd;

  // A socket file without a lock holder is left over from an instance that did not end cleanly.
  const auto path = socketPath();
  ::unlink(path.c_str());
  auto a = address(path);
  // Non-blocking, so that accept4() in the worker returns when a client has vanished after poll()
  // reported it; a blocking call there would not notice the wake pipe.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) fail("single-instance socket");
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind " + path.native());
  // The runtime folder is the user's own (0700); the socket file is made the user's only as well.
  ::chmod(path.c_str(), 0600);
  if (::listen(listenFd_, 16) != 0) fail("listen " + path.native());
  return Role::First;
}

bool SingleInstance::sendToFirst(const std::vector<std::string>& arguments) const {
  Json list = Json::array();
  for (const auto& a : arguments) list.push_back(a);
  std::string message = list.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The limit applies to the JSON text, quotes and escapes included. Two arguments of 10000 plain
  // letters make 20007 bytes, so the second is dropped and 10004 remain. A single oversized
  // argument leaves "[]", which is still sent.
  while (message.size() > kMaxMessage && !list.empty()) {
    list.erase(list.size() - 1);
    message = list.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  auto a = address(socketPath());
  Closer c{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (c.fd < 0) return false;
  // The first instance binds right after taking the lock; a launch that lands in between retries.
  for (int attempt = 0;; ++attempt) {
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it yet.
    // With 20 pauses of 50 ms between 21 tries, this gives up after about a second.
    if ((errno != ENOENT && errno != ECONNREFUSED) || attempt == 20) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string_view rest = message;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(std::size_t(n));
  }
  // Closing the socket on return marks the end of the message. True means that the bytes were
  // sent, not that the first instance accepted them.
  return true;
}

void SingleInstance::serve(asio::any_io_executor ex, Callback onMessage) {
  // Only the first instance serves, once; the destructor wakes the worker through this pipe.
  if (listenFd_ < 0) throw std::logic_error("single-instance guard: serve() without the first instance's lock");
  if (worker_.joinable()) throw std::logic_error("single-instance guard: serve() called twice");
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) fail("pipe");
  // The closure uses this, which stays valid because the destructor joins the thread.
  worker_ = std::thread([this, ex = std::move(ex), cb = std::move(onMessage)] { work(ex, cb); });
}

void SingleInstance::work(asio::any_io_executor ex, Callback onMessage) {
  for (;;) {
    Wait ready = waitReadable(listenFd_, wakeFds_[0]);
    if (ready == Wait::Stop) return;
    if (ready == Wait::Timeout) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Closer client{fd};
    ucred peer{};
    socklen_t len = sizeof peer;
    // Clients running as another user are dropped unread; Closer closes the connection on each
    // continue.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) continue;

    // One message per client: everything up to its close, at most kMaxMessage bytes.
    std::string message;
    bool complete = false;
    char buf[4096];
    for (;;) {
      Wait w = waitReadable(fd, wakeFds_[0]);
      if (w == Wait::Stop) return;
      // The 2 s apply to each wait, not to the whole message. Other clients queue meanwhile.
      if (w == Wait::Timeout) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        complete = true;
        break;
      }
      message.append(buf, std::size_t(n));
      // complete stays false, so an overlong message is dropped whole and never decoded in part.
      if (message.size() > kMaxMessage) break;
    }
    if (!complete) continue;
    if (auto texts = decode(message))
      asio::post(ex, [onMessage, texts = std::move(*texts)]() mutable { onMessage(std::move(texts)); });
  }
}

}  // namespace cvm
