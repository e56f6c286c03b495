#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace cvm {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment(bool cLocale) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (cLocale && kv.starts_with("LC_ALL=")) continue;
    env.emplace_back(kv);
  }
  if (cLocale) env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// Signal state of the child: nothing blocked, and the dispositions that a server process commonly
// changes put back to their defaults.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  explicit SpawnAttributes(short extraFlags) {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Reads what is available without blocking; closes the descriptor at end of file.
void readAvailable(UniqueFd& fd, std::string& into, std::size_t limit) {
  char buf[65536];
  while (fd.fd >= 0) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, std::min<std::size_t>(std::size_t(n), limit - std::min(limit, into.size())));
    } else if (n == 0) {
      fd.reset();
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) fd.reset();
      return;
    }
  }
}

void setStatus(ProcessResult& r, int status) {
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult r;
  if (argv.empty()) {
    r.startError = "no program given";
    return r;
  }
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    r.startError = std::strerror(errno);
    return r;
  }
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    r.startError = std::strerror(errno);
    return r;
  }
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the target only; the pipes' own descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions.fa, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions.fa, errWrite.fd, 2);
  if (!options.workingDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions.fa, options.workingDir.c_str());
  // Its own process group, so that the time limit also ends what the program started.
  SpawnAttributes attributes(POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes.attr, 0);

  std::vector<std::string> args(argv.begin(), argv.end());
  auto env = environment(true);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions.fa, &attributes.attr, argp.data(), envp.data());
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    r.startError = std::strerror(rc);
    return r;
  }
  r.started = true;
  ::fcntl(outRead.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.fd, F_SETFL, O_NONBLOCK);
  // A pidfd wakes poll() when the program ends; without one (old kernels) poll() ticks.
  UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = Clock::now() + options.timeLimit;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      r.timedOut = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {outRead.fd, errRead.fd, pidfd.fd})
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int wait = int(std::clamp<long long>(left, 0, pidfd.fd >= 0 ? 60'000 : 10));
    ::poll(fds, n, wait);
    readAvailable(outRead, r.out, options.outputLimit);
    readAvailable(errRead, r.err, options.outputLimit);
  }
  // What the program wrote before it ended is still in the pipes. Something it started may hold
  // them open, so only what is there now is read.
  readAvailable(outRead, r.out, options.outputLimit);
  readAvailable(errRead, r.err, options.outputLimit);
  setStatus(r, status);
  return r;
}

// Not coroutines themselves, so that the job is built here and handed over by move (GCC 12 copies a
// closure passed as a temporary to a coroutine bitwise).
Task<ProcessResult> runProcessAsync(std::vector<std::string> argv, ProcessOptions options) {
  auto job = [argv = std::move(argv), options = std::move(options)] { return runProcess(argv, options); };
  return runOn(processPool(), std::move(job));
}

Task<ProcessResult> runProcessAsync(std::vector<std::string> argv) {
  return runProcessAsync(std::move(argv), ProcessOptions());
}

bool launchDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attributes(POSIX_SPAWN_SETSID);
  std::vector<std::string> args(argv.begin(), argv.end());
  auto env = environment(false);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0].c_str(), &actions.fa, &attributes.attr, argp.data(), envp.data()) != 0)
    return false;
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace cvm
