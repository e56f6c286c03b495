#pragma once
// The secure settings store: text keys, text values, kept for the current user and sealed at rest.
// SQLite table kv(key TEXT PRIMARY KEY, value BLOB), each value sealed with AES-256-GCM under a
// 32-byte key kept in a 0600 file next to the database. Rows keep their insertion order (an update
// keeps the row). The whole store is mirrored in memory at open, so reads never touch the disk;
// writes reach the disk (durably) before the write operation completes.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/runtime.hpp"

namespace cvm {

// The store cannot be opened, or its file or key is damaged. what() says which.
struct SettingsStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SettingsStore {
 public:
  // The process-wide store at paths::configDir()/settings.db, opened on first use.
  // Throws SettingsStoreError when it cannot be opened.
  static SettingsStore& instance();
  // Closes the process-wide store so that the next instance() opens it again (tests, restarts).
  static void resetInstance();

  explicit SettingsStore(const std::filesystem::path& databaseFile);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Reads come from the in-memory mirror and are immediate.
  std::optional<std::string> read(const std::string& key) const;
  std::vector<std::pair<std::string, std::string>> readAll() const;

  // Durable before the returned task completes. Must be awaited on the loop.
  Task<void> write(std::string key, std::string value);
  Task<void> remove(std::string key);

  // Synchronous forms for code that is not on a coroutine (start-up before the loop runs, tests).
  void writeNow(const std::string& key, const std::string& value);
  void removeNow(const std::string& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvm
