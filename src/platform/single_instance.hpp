#pragma once
// The single-instance guard. A flock on "<name>.lock" in the user's runtime folder decides which
// instance is the first; the first serves a Unix stream socket "<name>.sock" beside it, to which each
// later launch writes its arguments as one JSON array (UTF-8, at most kMaxMessage bytes) and closes.
//
// The socket is served by a worker thread of its own. It shares only the decoded lists with the
// loop: each list is posted to the executor given to serve().
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/runtime.hpp"

namespace cvm {

class SingleInstance {
 public:
  static constexpr const char* kName = "corvane_camera_manager";
  static constexpr std::size_t kMaxMessage = 16384;

  enum class Role { First, Second };
  using Callback = std::function<void(std::vector<std::string> arguments)>;

  // The lock and socket live in `folder` (paths::runtimeDir() in the program).
  explicit SingleInstance(std::filesystem::path folder, std::string name = kName);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock without waiting. First: the socket is bound (replacing a stale socket file that a
  // crashed instance left behind) and connections queue until serve(). Second: the lock is held
  // elsewhere. Throws std::system_error when neither can be decided (folder not writable).
  Role acquire();

  // Second instance: hands the arguments to the first. Arguments that would make the message longer
  // than kMaxMessage are left off from the end. False when the first could not be reached.
  bool sendToFirst(const std::vector<std::string>& arguments) const;

  // First instance (after acquire() answered First): starts the worker; throws std::logic_error
  // otherwise. For each message that decodes to a JSON array, `onMessage` is
  // called on `ex` with its elements as texts (strings as they are, other values as JSON text).
  // Anything else is dropped.
  void serve(asio::any_io_executor ex, Callback onMessage);

  std::filesystem::path socketPath() const;
  std::filesystem::path lockPath() const;

 private:
  void work(asio::any_io_executor ex, Callback onMessage);

  std::filesystem::path folder_;
  std::string name_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread worker_;
};

}  // namespace cvm
