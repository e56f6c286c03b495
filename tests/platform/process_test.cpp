/*
 * Runs real programs through runProcess and checks what comes back: exit code or signal, captured
 * output, and whether the program started or ran out of time. ProcessOptions sets the folder, time
 * limit and output limit. The last test runs the coroutine form on an event loop.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "support/test_helpers.hpp"

namespace cvm {
namespace {

using namespace std::chrono_literals;

TEST(Process, ReportsExitCodeAndBothOutputs) {
  auto r = runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsReachTheProgramUninterpreted) {
  // printf repeats its format for each remaining argument, so the bars show where every argument
  // ended. A shell in between would have expanded $HOME, * and the backquotes.
  auto r = runProcess({"printf", "%s|", "a b", "$HOME", "*", ";echo x", "`id`", "a\"b'c"});
  ASSERT_TRUE(r.ok()) << r.startError << r.err;
  EXPECT_EQ(r.out, "a b|$HOME|*|;echo x|`id`|a\"b'c|");
}

TEST(Process, RunsWithTheCLocaleInTheGivenFolder) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ProcessOptions options;
  options.workingDir = std::filesystem::temp_directory_path();
  auto r = runProcess({"sh", "-c", "printf '%s %s' \"$LC_ALL\" \"$(pwd -P)\""}, options);
  ::unsetenv("LC_ALL");
  // pwd -P resolves symbolic links, so the expected path must be canonical too.
  EXPECT_EQ(r.out, "C " + std::filesystem::canonical(options.workingDir).native());
}

TEST(Process, MissingProgramIsNotStarted) {
  auto r = runProcess({"cvm-no-such-program-anywhere"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.startError.empty());
  EXPECT_FALSE(r.ok());
}

TEST(Process, TimeLimitKillsTheProgram) {
  ProcessOptions options;
  options.timeLimit = 200ms;
  // exec replaces the shell with sleep, so no child outlives the kill. The line echoed before it
  // must still be returned.
  auto r = runProcess({"sh", "-c", "echo started; exec sleep 60"}, options);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.out, "started\n");
}

TEST(Process, OutputBeyondTheLimitIsDroppedWithoutStallingTheProgram) {
  ProcessOptions options;
  options.outputLimit = 1000;
  // Three million bytes exceed what a pipe holds, so head can finish only if reading goes on after
  // the 1000 bytes kept.
  auto r = runProcess({"head", "-c", "3000000", "/dev/zero"}, options);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000u);
}

TEST(Process, EndsWhenTheProgramEndsEvenIfItsChildKeepsTheOutputOpen) {
  ProcessOptions options;
  // Well below the 120 seconds of sleep: waiting for the output to close would show up as a
  // timeout.
  options.timeLimit = 30s;
  auto r = runProcess({"sh", "-c", "sleep 120 & echo $!"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  // Checked first because stoi throws on empty text; the printed pid is needed to end the leftover
  // sleep.
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
}

TEST(Process, AsyncFormResumesOnTheCallersLoop) {
  asio::io_context& ctx = test::privateContext();
  ProcessResult result;
  // The handler writes to locals by reference, which is sound because run() below returns only
  // after it has finished.
  asio::co_spawn(ctx, runProcessAsync({"echo", "hi"}), [&](std::exception_ptr e, ProcessResult r) {
    ASSERT_FALSE(e);
    EXPECT_TRUE(ctx.get_executor().running_in_this_thread());
    result = std::move(r);
  });
  ctx.run();
  EXPECT_EQ(result.out, "hi\n");
}

}  // namespace
}  // namespace cvm
