/*
 * Swaps the process environment to a fresh folder on construction, and on destruction clears the
 * cached state, restores HOME and deletes the folder.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <random>

#include "core/camera/camera_records.hpp"
#include "core/settings/settings_store.hpp"

namespace cvm::test {

TempHome::TempHome() {
  std::random_device rd;
  root_ = std::filesystem::temp_directory_path() / ("cvm-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(root_);
  if (const char* h = std::getenv("HOME")) oldHome_ = h;
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  std::filesystem::create_directories(root_ / "run");
  // Follows the environment change, so that state cached under the previous home is dropped.
  SettingsStore::resetInstance();
  CameraAuthManager::clear();
}

TempHome::~TempHome() {
  SettingsStore::resetInstance();
  CameraAuthManager::clear();
  if (!oldHome_.empty()) ::setenv("HOME", oldHome_.c_str(), 1);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

}  // namespace cvm::test
