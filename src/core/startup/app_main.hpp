#pragma once
// The application's entry: prepares the process, makes sure only one instance runs, starts the
// background jobs, restores the export timers and shows the notice window, whose state starts the
// web service. Returns the process exit code when the window closes (SIGINT/SIGTERM in the console).
#include <string>
#include <vector>

#include "util/runtime.hpp"

namespace cvm {

int appMain(std::vector<std::string> arguments);

// Restores the export timers of every kind of stored schedule that has tasks (weekly, monthly, yearly).
Task<void> initializeSchedulersFromPreferences();

}  // namespace cvm
