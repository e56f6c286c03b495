#pragma once
// The window's part in start-up: hiding it once it is ready, the reaction to a second launch, and
// clearing the camera-call log when it closes.
#include <string>
#include <vector>

#include "util/runtime.hpp"

namespace cvm {

class NoticeWindow;
class SingleInstance;

class MyWindowListener {
 public:
  // Deletes the camera-call log folder with everything in it; a failure is only written to the
  // console ("Failed to delete InfoKApiLogs folder: <error>").
  Task<void> onWindowClose();
};

// Sets the window title and hides the window once it is ready; failures are ignored.
Task<void> _minimizeWindow(NoticeWindow& window);

// The first instance's reaction to a second launch: show and focus the window and show the red
// three-second toast "Corvane Camera Manager windows application is already running...".
Task<void> _onSecondInstance(NoticeWindow& window, std::vector<std::string> arguments);

// Serves the guard's second launches on the loop: each one runs _onSecondInstance (not awaited) and
// then brings the window to the front. The guard must have acquired the First role; `window` must
// outlive the guard.
void serveSecondLaunches(SingleInstance& guard, NoticeWindow& window);

}  // namespace cvm
