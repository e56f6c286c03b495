#include "core/startup/main_window.hpp"

#include <filesystem>
#include <system_error>

#include "core/camera/camera_call_log.hpp"
#include "util/console.hpp"
#include "core/notices/event_bus.hpp"
#include "core/startup/notice_window.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"

namespace cvm {

Task<void> MyWindowListener::onWindowClose() {
  // Blocks still on their way to the file would make the folder again.
  co_await CameraCallLog::flush();
  const auto folder = paths::cameraCallLogDir();
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) co_return;
  // A named job: GCC 12 frees a lambda temporary passed to a coroutine twice.
  auto removeAll = [folder] {
    std::error_code e;
    std::filesystem::remove_all(folder, e);
    return e;
  };
  ec = co_await runBlocking(std::move(removeAll));
  if (ec) console::error("Failed to delete InfoKApiLogs folder: {}", ec.message());
}

Task<void> _minimizeWindow(NoticeWindow& window) {
  try {
    co_await window.whenReady();
    co_await window.setTitle(kWindowTitle);
    co_await window.hide();
  } catch (...) {
    // The window then simply stays visible.
  }
}

Task<void> _onSecondInstance(NoticeWindow& window, std::vector<std::string> arguments) {
  co_await window.whenReady();
  co_await window.show();
  co_await window.focus();
  ToastSink::show(Toast{"Corvane Camera Manager windows application is already running...", 3, true});
}

void serveSecondLaunches(SingleInstance& guard, NoticeWindow& window) {
  guard.serve(loop().get_executor(), [&window](std::vector<std::string> arguments) {
    spawnDetached(_onSecondInstance(window, std::move(arguments)), "Second launch");
    spawnDetached(window.bringToFront(), "Bringing the window to the front");
  });
}

}  // namespace cvm
