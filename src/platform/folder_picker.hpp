#pragma once
// The folder picker: the desktop's folder chooser when the program has a window, else nothing (a
// pick without a display counts as cancelled).
#include <filesystem>
#include <functional>
#include <optional>

#include "util/runtime.hpp"

namespace cvm::platform {

// Asks the user for a folder; none when the user cancels.
using FolderPicker = std::function<Task<std::optional<std::filesystem::path>>()>;

// The window that can show a chooser installs it (and an empty function when it closes).
void setFolderPicker(FolderPicker picker);
// The installed picker's answer, or none when there is no window.
Task<std::optional<std::filesystem::path>> pickFolder();

}  // namespace cvm::platform
