#include "core/startup/app_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <variant>

#include "util/console.hpp"
#include "core/routes/reply.hpp"
#include "core/settings/preference_helper.hpp"
#include "core/settings/settings_store.hpp"
#include "core/startup/command_line.hpp"
#include "core/startup/gtk_notice_window.hpp"
#include "core/startup/http_web_service.hpp"
#include "core/startup/main_window.hpp"
#include "core/startup/notice_window.hpp"
#include "core/routes/subsystems.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"

namespace cvm {

namespace {

// A desktop session commonly starts programs with a soft limit of 1024 open files and a far higher
// hard one; the loop waits with epoll, which has no such bound, and the camera connection budget is
// reckoned from the limit, so the soft limit is raised to the hard one.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    console::error("Cannot raise the open-file limit from {}: {}", static_cast<unsigned long long>(before), std::strerror(errno));
}

bool hasTasks(const std::optional<std::string>& stored) {
  if (!stored) return false;
  auto list = Json::parse(*stored, nullptr, false);
  return list.is_array() && !list.empty();
}

// A stop ends the program within two seconds: the loop's part within kCloseLimit, then the pools'
// jobs get what is left (appMain).
constexpr std::chrono::milliseconds kCloseLimit{1200};
constexpr std::chrono::milliseconds kPoolJobsAtExit{300};

// Closing the window (SIGINT, SIGTERM): tell the pools' long jobs to end, clear the camera-call log,
// cancel the background jobs (a start of the web service in progress among them) and wait for them,
// stop the web service (its sessions are cancelled and drained), then stop the loop. Each wait is
// bounded, and a watchdog stops the loop in any case, so shutdown never hangs.
Task<void> closeWindow(MyWindowListener& listener, std::unique_ptr<WebBrowser>& screen) {
  requestStop();
  auto watchdog = std::make_shared<asio::steady_timer>(loop(), kCloseLimit);
  watchdog->async_wait([watchdog](const boost::system::error_code& ec) {
    if (!ec) loop().stop();
  });
  try {
    co_await listener.onWindowClose();
    co_await cancelDetached(std::chrono::seconds(1));
    if (screen) co_await screen->stopService();
  } catch (const std::exception& e) {
    console::error("Shutting down: {}", e.what());
  }
  for (const auto& subsystem : subsystems()) {
    if (!subsystem.shutdown) continue;
    try {
      co_await subsystem.shutdown();
    } catch (const std::exception& e) {
      console::error("{} shutdown: {}", subsystem.name, e.what());
    }
  }
  watchdog->cancel();
  loop().stop();
}

// The export timers, then the console flags, then the application object, whose screen starts the
// web service with the settings as the flags left them.
Task<void> showApplication(NoticeWindow& window, DesktopNoticeWindow* desktop, std::unique_ptr<WebBrowser>& screen,
                           const bool& closing, CommandLine options) {
  co_await initializeSchedulersFromPreferences();
  co_await applyCommandLine(std::move(options));
  if (closing) co_return;
  screen = std::make_unique<WebBrowser>(window, makeHttpWebService);
  if (desktop) desktop->bind(*screen);
  screen->initState();
}

// Runs the loop until it is stopped. A failure that escapes a handler is written to the console and
// the loop goes on: one request or device never ends the program.
void runLoop() {
  for (;;) {
    try {
      loop().run();
      return;
    } catch (const std::exception& e) {
      console::error("Event loop: {}", e.what());
    } catch (...) {
      console::error("Event loop: unknown failure");
    }
  }
}

}  // namespace

Task<void> initializeSchedulersFromPreferences() {
  // Every kind with stored tasks is restored; a stored list that is not a JSON array counts as empty.
  const bool weekly = hasTasks(PreferenceHelper::read("weeklyTasks"));
  const bool monthly = hasTasks(PreferenceHelper::read("monthlyTasks"));
  const bool yearly = hasTasks(PreferenceHelper::read("yearlyTasks"));
  for (const auto& subsystem : subsystems()) {
    if (!subsystem.exportTimers) continue;
    const ExportTimers& timers = *subsystem.exportTimers;
    if (weekly && timers.weekly) co_await timers.weekly();
    if (monthly && timers.monthly) co_await timers.monthly();
    if (yearly && timers.yearly) co_await timers.yearly();
  }
}

int appMain(std::vector<std::string> arguments) {
  auto parsed = parseCommandLine(arguments);
  if (const auto* bad = std::get_if<std::string>(&parsed)) {
    std::cerr << "xov_linux: " << *bad << "\n" << usageText();
    return 2;
  }
  CommandLine options = std::get<CommandLine>(std::move(parsed));
  if (options.help) {
    std::cout << usageText();
    return 0;
  }
  // A peer that goes away while we write to it ends that write only (EPIPE), never the program.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  // Outgoing HTTPS: each request states whether it validates the peer (the download server) or
  // accepts what a camera or the local relay presents (net::FetchOptions::verifyPeer).

  // The GTK window on a desktop (made on this, the main thread), else the console form; with neither a
  // display nor a console there is nowhere to show anything.
  std::unique_ptr<DesktopNoticeWindow> desktop = makeGtkNoticeWindow();
  if (!desktop && ::fcntl(STDOUT_FILENO, F_GETFL) < 0) return 1;
  ConsoleNoticeWindow console(std::cout, ::isatty(STDOUT_FILENO) != 0);
  NoticeWindow& window = desktop ? static_cast<NoticeWindow&>(*desktop) : console;
  ToastSink::setSink([&window](const Toast& t) { window.showToast(t); });
  MyWindowListener listener;
  std::unique_ptr<WebBrowser> screen;
  std::unique_ptr<SingleInstance> guard;
  // Whatever is still suspended on the loop refers to the objects above: it is destroyed first, on
  // every way out.
  struct LoopTeardown {
    ~LoopTeardown() { shutdownLoop(); }
  } teardown;
  spawnDetached(_minimizeWindow(window), "hiding the window");

  // The single-instance answer comes before anything else, the settings store included: a second
  // launch hands over even when the store cannot be opened.
  try {
    guard = std::make_unique<SingleInstance>(paths::runtimeDir());
    if (guard->acquire() == SingleInstance::Role::Second) {
      guard->sendToFirst(arguments);  // a failure leaves the first instance without a reaction
      ToastSink::setSink(nullptr);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "Corvane Camera Manager cannot start: no single-instance lock (" << e.what()
              << "), so another instance might already run.\n";
    ToastSink::setSink(nullptr);
    return 1;
  }

  // The settings store is needed by everything after this point; a damaged one is reported here.
  try {
    SettingsStore::instance();
  } catch (const std::exception& e) {
    std::cerr << "Corvane Camera Manager cannot start: " << e.what() << "\n";
    ToastSink::setSink(nullptr);
    return 1;
  }
  serveSecondLaunches(*guard, window);

  for (const auto& subsystem : subsystems())
    for (const auto& [name, job] : subsystem.startupJobs) spawnDetached(job(), name.c_str());

  // One way to close, for SIGINT/SIGTERM and the window's close button.
  bool closing = false;
  auto close = [&] {
    if (closing) return;
    closing = true;
    // Not detached: the shutdown cancels every detached coroutine but itself.
    asio::co_spawn(loop(), closeWindow(listener, screen), asio::detached);
  };
  asio::signal_set signals(loop(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) close();
  });
  if (desktop) desktop->onClose(close);
  spawnDetached(showApplication(window, desktop.get(), screen, closing, std::move(options)), "start-up");

  const int code = desktop ? desktop->run([] {
    runLoop();
    return 0;
  })
                           : (runLoop(), 0);
  if (!shutdownLoop(kPoolJobsAtExit)) {
    // A job that does not watch stopRequested() is still running: the process ends here rather than
    // wait for it in static destruction (a pool's destructor joins its threads).
    console::info("Ending without waiting for work still running");
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  screen.reset();
  ToastSink::setSink(nullptr);
  return code;
}

}  // namespace cvm
