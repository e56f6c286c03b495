#pragma once
// What several benchmarks share: the full multi-sensor bulk template, the memory figures of a process,
// and a child process (forked before any thread starts) that serves fake cameras, so that the
// resident memory of the benchmark's own process is the program's alone.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <vector>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace cvm::test {
class FakeDownloadServer;
}

namespace cvm::bench {

// Every menu, every feature, four sensors, sixteen streams.
Json fullTemplate();

// `text` as a value of a request's query: every character but the unreserved ones percent-encoded.
std::string queryValue(std::string_view text);

// A field of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB; pid 0 is this process. 0 when unreadable.
double memoryMiB(const char* field, pid_t pid = 0);
// The bytes this process's allocator holds for live blocks, in MiB: what grows when something is kept,
// as against resident memory, which also grows when freed blocks are scattered.
double heapInUseMiB();
// Starts this process's peak resident memory again from the current one (Linux: clear_refs 5).
bool resetPeakMemory();

// Whether the parent has closed its end of the stop pipe, waiting at most `wait`.
bool stopRequested(int stopFd, std::chrono::milliseconds wait);

// Memory shared between the two processes, made before the fork.
void* mapShared(std::size_t bytes);

// Puts a firmware image of `bytes` random bytes at `path` of the server and publishes the signed
// manifest of product group `pgc` that offers it as `version`. Answers the image's SHA-256 (hex).
std::string publishImage(test::FakeDownloadServer& server, const std::string& pgc, const std::string& path,
                         std::size_t bytes, const std::string& version);

// Pins this process (and what it starts later) to the last `count` processors it may run on; says
// which, for the benchmark's output.
std::string pinToLastProcessors(int count);

// A benchmark that needs a network namespace of its own: runs this program again in a fresh one, prints
// its output and answers its exit code (0, with a note, when no namespace can be made here).
int rerunInOwnNamespace(std::chrono::seconds limit);

// Starts this benchmark's own program again as `<exe> --program <args...>` with HOME and the XDG
// folders under `home` (plus `extraEnv`) and no display, its output appended to <home>/program.log;
// answers its pid (-1 when it could not be started).
pid_t startProgram(const std::filesystem::path& home, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extraEnv = {});

// Forks a child that runs body(stopFd) and then exits; stopFd reads end of file once the parent
// calls closeAndWait (or ends).
pid_t forkServing(const std::function<void(int)>& body, int& stopFd);
void closeAndWait(pid_t pid, int stopFd);

// A child process running `serve(shared, stopFd)`, then exiting. `Shared` (atomics only) lives in
// memory that both processes see. The destructor closes the stop pipe and waits for the child.
template <class Shared>
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<void(Shared&, int)>& serve)
      : shared_(new (mapShared(sizeof(Shared))) Shared) {
    pid_ = forkServing([&](int stopFd) { serve(*shared_, stopFd); }, stop_);
  }
  ~ForkedChild() { closeAndWait(pid_, stop_); }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  Shared& shared() { return *shared_; }
  pid_t pid() const { return pid_; }

 private:
  Shared* shared_;
  int stop_ = -1;
  pid_t pid_ = -1;
};

}  // namespace cvm::bench
