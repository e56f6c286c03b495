/*
 * Checks what becomes of the window when it is closed, minimized or asked for by a second launch.
 * A recording window logs the calls made on it, and each coroutine is driven by running the shared
 * loop on the test's own thread until no work is left. The second-launch test holds both
 * SingleInstance roles in one process, so it turns the loop step by step, with a deadline, until
 * both messages have come through.
 */
#include "core/startup/main_window.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <fstream>
#include <sstream>

#include "core/startup/notice_window.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_home.hpp"

namespace cvm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Log = std::vector<std::string>;

// A window that records what it is asked to do.
class RecordingWindow : public NoticeWindow {
 public:
  Task<void> whenReady() override { return noted("ready"); }
  Task<void> show() override { return noted("show"); }
  Task<void> hide() override { return noted("hide"); }
  Task<void> focus() override { return noted("focus"); }
  Task<void> bringToFront() override { return noted("front"); }
  Task<void> setTitle(std::string title) override { return noted("title " + title); }
  void render(const NoticeScreen&) override { note("render"); }
  void showToast(const Toast&) override { note("toast"); }
  Log calls;

 private:
  void note(std::string call) { calls.push_back(std::move(call)); }
  Task<void> noted(std::string call) {
    note(std::move(call));
    co_return;
  }
};

// A loop that has run out of work stays stopped, so without restart() the second call in a test
// would return before its task had run.
void run(Task<void> task) {
  spawnDetached(std::move(task), "test");
  loop().restart();
  loop().run();
}

TEST(MainWindow, ClosingTheWindowDeletesTheCameraCallLog) {
  test::TempHome home;
  const fs::path logs = paths::cameraCallLogDir();
  fs::create_directories(logs / "nested");
  std::ofstream(logs / "Logs.txt") << "GET /cgi-bin/element.cgi\n";
  std::ofstream(logs / "nested" / "more.txt") << "x";

  // The capture spans both closes, so the deletion itself has to be silent too, not just the close
  // that finds no folder.
  testing::internal::CaptureStderr();
  run(MyWindowListener{}.onWindowClose());
  EXPECT_FALSE(fs::exists(logs));
  // Nothing to delete: nothing is written.
  run(MyWindowListener{}.onWindowClose());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(home.path()));
}

TEST(MainWindow, MinimizingSetsTheTitleAndHidesOnceReady) {
  RecordingWindow window;
  run(_minimizeWindow(window));
  EXPECT_EQ(window.calls, (Log{"ready", "title Corvane Camera Manager", "hide"}));

  std::ostringstream out;
  ConsoleNoticeWindow console(out, false);
  run(_minimizeWindow(console));
  EXPECT_EQ(console.title(), "Corvane Camera Manager");
  EXPECT_FALSE(console.visible());
  // Shown again, the console prints the screen once more.
  run(console.show());
  EXPECT_TRUE(console.visible());
  EXPECT_NE(out.str().find(kRunningNotice), std::string::npos);
}

TEST(MainWindow, EachSecondLaunchShowsTheWindowWithTheRedToast) {
  test::TempHome home;
  std::vector<Toast> toasts;
  // The sink holds a reference to the local toasts, so it is cleared again before the test ends.
  ToastSink::setSink([&](const Toast& t) { toasts.push_back(t); });
  RecordingWindow window;
  SingleInstance guard(paths::runtimeDir());
  ASSERT_EQ(guard.acquire(), SingleInstance::Role::First);
  serveSecondLaunches(guard, window);

  for (int i = 0; i < 2; ++i) {
    // Each second instance is gone before the loop first turns on this thread, so its message has
    // to outlive its sender.
    SingleInstance second(paths::runtimeDir());
    ASSERT_EQ(second.acquire(), SingleInstance::Role::Second);
    ASSERT_TRUE(second.sendToFirst({"--launch", std::to_string(i)}));
  }
  loop().restart();
  // The guard stops the loop from counting as finished while it waits for messages. It must be
  // released before the last run(), which could not return otherwise.
  auto work = asio::make_work_guard(loop());
  // The 20 seconds only bound a failing run; a passing one leaves as soon as the second toast
  // arrives.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       toasts.size() < 2 && std::chrono::steady_clock::now() < until;)
    loop().run_one_for(100ms);
  work.reset();
  loop().run();
  ToastSink::setSink(nullptr);

  ASSERT_EQ(toasts.size(), 2u);
  for (const auto& t : toasts) {
    EXPECT_EQ(t.text, "Corvane Camera Manager windows application is already running...");
    EXPECT_EQ(t.seconds, 3);
    EXPECT_TRUE(t.alert);
  }
  EXPECT_EQ(std::count(window.calls.begin(), window.calls.end(), "show"), 2);
  EXPECT_EQ(std::count(window.calls.begin(), window.calls.end(), "focus"), 2);
  EXPECT_EQ(std::count(window.calls.begin(), window.calls.end(), "front"), 2);
  // Shown before focused.
  EXPECT_LT(std::find(window.calls.begin(), window.calls.end(), "show"),
            std::find(window.calls.begin(), window.calls.end(), "focus"));
}

}  // namespace
}  // namespace cvm
