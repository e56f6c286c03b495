#include "core/startup/app_main.hpp"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <iostream>

#include "util/console.hpp"
#include "core/routes/reply.hpp"
#include "core/settings/preference_helper.hpp"
#include "core/settings/settings_store.hpp"
#include "core/startup/http_web_service.hpp"
#include "core/startup/main_window.hpp"
#include "core/startup/notice_window.hpp"
#include "core/routes/subsystems.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"

namespace cvm {

namespace {

bool hasTasks(const std::optional<std::string>& stored) {
  if (!stored) return false;
  auto list = Json::parse(*stored, nullptr, false);
  return list.is_array() && !list.empty();
}

// Closing the window: clear the camera-call log, then end; the web service goes with the loop.
Task<void> closeWindow(MyWindowListener& listener) {
  co_await listener.onWindowClose();
  for (const auto& subsystem : subsystems()) {
    if (!subsystem.shutdown) continue;
    try {
      co_await subsystem.shutdown();
    } catch (const std::exception& e) {
      console::error("{} shutdown: {}", subsystem.name, e.what());
    }
  }
  loop().stop();
}

// The export timers, then the application object, whose screen starts the web service.
Task<void> showApplication(NoticeWindow& window, std::unique_ptr<WebBrowser>& screen, const bool& closing,
                           std::vector<std::string> arguments) {
  co_await initializeSchedulersFromPreferences();
  if (closing) co_return;
  screen = std::make_unique<WebBrowser>(window, makeHttpWebService);
  screen->initState();
  co_await applyConsoleFlags(*screen, std::move(arguments));
}

}  // namespace

Task<RestoredSchedule> initializeSchedulersFromPreferences() {
  // A stored list that is not a JSON array counts as empty.
  const bool weekly = hasTasks(PreferenceHelper::read("weeklyTasks"));
  const bool monthly = hasTasks(PreferenceHelper::read("monthlyTasks"));
  const bool yearly = hasTasks(PreferenceHelper::read("yearlyTasks"));
  const RestoredSchedule kind = weekly    ? RestoredSchedule::weekly
                               : monthly ? RestoredSchedule::monthly
                               : yearly  ? RestoredSchedule::yearly
                                         : RestoredSchedule::none;
  if (kind == RestoredSchedule::none) co_return kind;
  for (const auto& subsystem : subsystems()) {
    if (!subsystem.exportTimers) continue;
    const ExportTimers& timers = *subsystem.exportTimers;
    const AsyncStep& arm = kind == RestoredSchedule::weekly    ? timers.weekly
                           : kind == RestoredSchedule::monthly ? timers.monthly
                                                               : timers.yearly;
    if (arm) co_await arm();
  }
  co_return kind;
}

int appMain(std::vector<std::string> arguments) {
  // Outgoing HTTPS: each request states whether it validates the peer (the download server) or
  // accepts what a camera or the local relay presents (net::FetchOptions::verifyPeer).

  // The settings store is needed by everything after this point; a damaged one is reported here.
  try {
    SettingsStore::instance();
  } catch (const std::exception& e) {
    std::cerr << "Corvane Camera Manager cannot start: " << e.what() << "\n";
    return 1;
  }

  ConsoleNoticeWindow window(std::cout, ::isatty(STDOUT_FILENO) != 0);
  ToastSink::setSink([&window](const Toast& t) { window.showToast(t); });
  MyWindowListener listener;
  spawnDetached(_minimizeWindow(window), "hiding the window");

  SingleInstance guard(paths::runtimeDir());
  try {
    if (guard.acquire() == SingleInstance::Role::Second) {
      guard.sendToFirst(arguments);  // a failure leaves the first instance without a reaction
      return 0;
    }
  } catch (const std::exception& e) {
    console::error("single-instance guard: {}", e.what());
  }
  serveSecondLaunches(guard, window);

  for (const auto& subsystem : subsystems())
    for (const auto& [name, job] : subsystem.startupJobs) spawnDetached(job(), name.c_str());

  std::unique_ptr<WebBrowser> screen;
  bool closing = false;
  asio::signal_set signals(loop(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    closing = true;
    spawnDetached(closeWindow(listener), "closing the window");
  });
  spawnDetached(showApplication(window, screen, closing, arguments), "start-up");

  loop().run();
  screen.reset();
  ToastSink::setSink(nullptr);
  return 0;
}

}  // namespace cvm
