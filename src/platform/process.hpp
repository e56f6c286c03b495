#pragma once
// Running outside programs: always with an argument vector through posix_spawnp, never a shell, so
// no argument can change what runs. Programs whose output we read run with LC_ALL=C.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "util/runtime.hpp"

namespace cvm {

struct ProcessOptions {
  // The program and everything it started in its process group are killed when this passes.
  std::chrono::milliseconds timeLimit{std::chrono::seconds(60)};
  // Output beyond this many bytes (per stream) is read and thrown away.
  std::size_t outputLimit = std::size_t(1) << 20;
  std::filesystem::path workingDir;  // empty: the current folder
};

struct ProcessResult {
  bool started = false;   // false: the program could not be started (startError says why)
  bool timedOut = false;  // killed at the time limit
  int exitCode = -1;      // the exit status; -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, 0 when none
  std::string out;
  std::string err;
  std::string startError;

  bool ok() const { return started && !timedOut && exitCode == 0; }
};

// Runs argv[0] (looked up on PATH) with the arguments argv[1..], stdin from /dev/null, and waits.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The same on the pool of outside programs (processPool), resuming the caller on its own executor. (Two overloads rather than
// a default argument: GCC 12 relocates a defaulted ProcessOptions in a co_await expression bitwise,
// which breaks the path inside it.)
Task<ProcessResult> runProcessAsync(std::vector<std::string> argv, ProcessOptions options);
Task<ProcessResult> runProcessAsync(std::vector<std::string> argv);

// Starts a program that may outlive the request (a viewer, a browser) in its own session, with the
// user's environment, and does not wait for it; it is reaped when it ends. False when it could not
// be started.
bool launchDetached(const std::vector<std::string>& argv);

}  // namespace cvm
