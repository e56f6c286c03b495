/*
 * Keeps one process-wide picker function, which setFolderPicker swaps and pickFolder awaits.
 */
#include "platform/folder_picker.hpp"

namespace cvm::platform {
namespace {

FolderPicker& installed() {
  static FolderPicker picker;
  return picker;
}

}  // namespace

void setFolderPicker(FolderPicker picker) { installed() = std::move(picker); }

Task<std::optional<std::filesystem::path>> pickFolder() {
  // A copy, so the function outlives a setFolderPicker call made during the await.
  FolderPicker picker = installed();
  if (!picker) co_return std::nullopt;
  std::optional<std::filesystem::path> folder = co_await picker();
  co_return folder;
}

}  // namespace cvm::platform
