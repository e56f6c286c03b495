// The desktop notice window under a virtual X server that each test starts itself (Xvfb with a
// chosen DPI); without Xvfb or without GTK in the build the window tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/notices/event_bus.hpp"
#include "core/settings/preference_helper.hpp"
#include "core/startup/gtk_notice_window.hpp"
#include "core/startup/main_window.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "util/console.hpp"

// GTK, fontconfig and D-Bus keep caches for the life of the process on purpose.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libgio-2\nleak:libfontconfig\n"
         "leak:libdbus-1\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\nleak:libX11\nleak:libatk\n";
}

namespace cvm::test {
namespace {

using namespace std::chrono_literals;

TEST(HostWindowGeometry, ScaledByTheMonitorDpiAndCutTowardZero) {
  EXPECT_EQ(hostWindowGeometry(96), (HostWindowGeometry{10, 10, 1280, 720}));
  EXPECT_EQ(hostWindowGeometry(144), (HostWindowGeometry{15, 15, 1920, 1080}));
  EXPECT_EQ(hostWindowGeometry(120), (HostWindowGeometry{12, 12, 1600, 900}));
}

// A virtual X server with the given DPI on a display number it picks itself. It ends with the test
// program, however that ends.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(int dpi) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-dpi",
                                  std::to_string(dpi), "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(fds[1], 3);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class FakeService : public WebService {
 public:
  explicit FakeService(std::atomic<int>& restarts) : restarts_(restarts) {}
  Task<void> startServer() override { co_return; }
  Task<void> restart() override {
    ++restarts_;
    co_return;
  }

 private:
  std::atomic<int>& restarts_;  // counted on the loop, read by the test
};

// Waits (polling the window) until pred holds for what it shows; answers the last view.
template <class Pred>
DesktopWindowView await(LoopThread& loop, DesktopNoticeWindow& window, Pred pred) {
  DesktopWindowView v;
  for (int i = 0; i < 300; ++i) {
    v = loop.onLoop(window.view());
    if (pred(v)) break;
    std::this_thread::sleep_for(20ms);
  }
  return v;
}

// One virtual display per DPI for the whole test program: GTK ends the process when a display it
// has open goes away, so they stay until the program ends.
const std::string& virtualDisplay(int dpi) {
  static std::map<int, std::unique_ptr<VirtualDisplay>> displays;
  auto& d = displays[dpi];
  if (!d) d = std::make_unique<VirtualDisplay>(dpi);
  return d->name();
}

class GtkWindow : public ::testing::Test {
 protected:
  // Opens the window on a virtual display of `dpi`; false (the test skips) when that cannot be.
  bool open(int dpi) {
    const std::string& display = virtualDisplay(dpi);
    if (display.empty()) return false;
    ::setenv("DISPLAY", display.c_str(), 0);  // GTK starts on the first one
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    window = makeGtkNoticeWindow(DesktopWindowOptions{display});
    return window != nullptr;
  }
  void TearDown() override {
    ToastSink::setSink(nullptr);
    window.reset();
    console::setQuiet(false);
  }

  TempHome home;
  LoopThread loop;
  std::unique_ptr<DesktopNoticeWindow> window;
};

TEST_F(GtkWindow, ShownAtFirstFrameHiddenWhenReadyAndShownAgainOnASecondLaunch) {
  if (!open(96)) GTEST_SKIP() << "no Xvfb or no GTK in this build";
  console::setQuiet(true);
  std::atomic<int> restarts{0};
  WebBrowser screen(*window, [&restarts] { return std::make_unique<FakeService>(restarts); });
  window->bind(screen);
  ToastSink::setSink([w = window.get()](const Toast& t) { w->showToast(t); });

  const int rc = window->run([&] {
    EXPECT_EQ(loop.onLoop(window->view()).title, "xov_linux");
    loop.onLoop(_minimizeWindow(*window));
    auto v = await(loop, *window, [](const auto& v) { return !v.visible; });
    EXPECT_FALSE(v.visible);
    EXPECT_EQ(v.title, kWindowTitle);
    EXPECT_EQ(v.dpi, 96);
    EXPECT_EQ((HostWindowGeometry{v.x, v.y, v.width, v.height}), (HostWindowGeometry{10, 10, 1280, 720}));
    EXPECT_FALSE(v.preferDark);

    loop.onLoop([&]() -> Task<void> {
      screen.initState();
      co_await screen.afterFirstStart();
    }());
    v = await(loop, *window, [](const auto& v) { return v.portText == "8084"; });
    EXPECT_EQ(v.portText, "8084");
    EXPECT_EQ(v.selectedScheme, "HTTPS");
    EXPECT_EQ(v.notice, kRunningNotice);
    EXPECT_FALSE(v.noticeIsError);

    // Letters are not taken and a fifth character is not either; Save stores and restarts.
    loop.onLoop(window->typeAndSave("90a901"));
    v = await(loop, *window, [&](const auto&) { return restarts == 1; });
    EXPECT_EQ(v.portText, "9090");
    EXPECT_EQ(PreferenceHelper::read("port"), "9090");
    loop.onLoop(window->clickScheme("HTTP"));
    v = await(loop, *window, [&](const auto&) { return restarts == 2; });
    EXPECT_EQ(v.selectedScheme, "HTTP");
    EXPECT_EQ(PreferenceHelper::read("http_https"), "http");
    loop.onLoop(window->typeAndSave("80.8"));  // not a whole number: nothing stored
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(restarts, 2);

    EventBus::instance().fire({"Port 8084 is already in use.\nChoose another port."});
    v = await(loop, *window, [](const auto& v) { return v.noticeIsError; });
    EXPECT_EQ(v.notice, "Port 8084 is already in use.\nChoose another port.");

    // A second launch: shown again, with the red notice.
    loop.onLoop(_onSecondInstance(*window, {"--x"}));
    v = await(loop, *window, [](const auto& v) { return v.visible && !v.toast.empty(); });
    EXPECT_TRUE(v.visible);
    EXPECT_EQ(v.toast, "Corvane Camera Manager windows application is already running...");
    const auto png = home.path() / "window.png";
    EXPECT_TRUE(loop.onLoop(window->screenshot(png.string())));
    EXPECT_TRUE(slurp(png).starts_with("\x89PNG"));
    return 7;
  });
  EXPECT_EQ(rc, 7);
}

TEST_F(GtkWindow, SizedForAHighDpiScreen) {
  if (!open(144)) GTEST_SKIP() << "no Xvfb or no GTK in this build";
  window->run([&] {
    loop.onLoop(window->whenReady());
    auto v = await(loop, *window, [](const auto& v) { return v.visible && v.width == 1920; });
    EXPECT_EQ(v.dpi, 144);
    EXPECT_EQ((HostWindowGeometry{v.x, v.y, v.width, v.height}), (HostWindowGeometry{15, 15, 1920, 1080}));
    return 0;
  });
}

TEST(GtkWindowWithoutDisplay, IsNotMade) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(makeGtkNoticeWindow(), nullptr);
}

}  // namespace
}  // namespace cvm::test
