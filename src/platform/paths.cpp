/*
 * Works out the program's folders, mostly from environment variables with a fallback for each, and
 * keeps no state: the environment is read again at each call. The data and config folders are
 * created on the way out with errors ignored, so a failure shows only when something in them is
 * used. The runtime folder is stricter: it is tested for owner and mode, and the call throws when
 * no candidate passes.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace cvm::paths {
namespace {

// A variable that is set but empty counts as unset, like the shell's ${NAME:-fallback}.
fs::path envOr(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fallback;
}

fs::path ensure(fs::path p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

// lstat() does not follow links, so a symlink fails here even when it leads to a folder of this
// user. Modes 0700 and 0755 pass; 0775 fails on its group write bit.
bool isOwnFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

fs::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path("/tmp");
}

fs::path dataDir() { return ensure(envOr("XDG_DATA_HOME", home() / ".local/share") / "Corvane" / "XOV"); }

fs::path uploadsDir() {
  // mkdir() makes one level only; dataDir() has already made the parents.
  fs::path p = dataDir() / "uploads";
  ::mkdir(p.c_str(), 0700);
  return p;
}

fs::path configDir() { return ensure(envOr("XDG_CONFIG_HOME", home() / ".config") / "Corvane" / "XOV"); }

fs::path runtimeDir() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r && isOwnFolder(r)) return fs::path(r);
  // Without a session's runtime folder (under su, for instance): the user's own one if it exists, else
  // a folder in /tmp made for us. /tmp is shared, so a folder that someone else made there, or that
  // others may write to, is not used.
  const std::string uid = std::to_string(::getuid());
  if (fs::path run = "/run/user/" + uid; isOwnFolder(run)) return run;
  fs::path p = fs::path("/tmp") / ("corvane-" + uid);
  // EEXIST is the normal case after an earlier run. The 0700 applies only to a folder made now, so
  // an existing one is judged by the test below.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot make the runtime folder " + p.native());
  if (!isOwnFolder(p))
    throw std::runtime_error("the runtime folder " + p.native() + " is not this user's own (owner or mode)");
  return p;
}

fs::path downloadsDir() {
  // ~/.config/user-dirs.dirs holds a line XDG_DOWNLOAD_DIR="$HOME/Downloads".
  std::ifstream in(envOr("XDG_CONFIG_HOME", home() / ".config") / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // For "$HOME/Downloads", substr(5) leaves "/Downloads". relative_path() drops the leading
    // slash, because joining an absolute path with / would discard home().
    if (v.rfind("$HOME", 0) == 0) return home() / fs::path(v.substr(5)).relative_path();
    if (!v.empty() && v.front() == '/') return fs::path(v);
  }
  return home() / "Downloads";
}

fs::path tempDir() { return envOr("TMPDIR", "/tmp"); }

fs::path programDir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

fs::path assetsDir() {
  if (const char* a = std::getenv("CVM_ASSETS_DIR"); a && *a) return a;
  std::error_code ec;
  // A folder beside the program wins over the source tree, which serves runs from a build folder.
  if (auto beside = programDir() / "assets"; fs::is_directory(beside, ec)) return beside;
  return fs::path(CVM_SOURCE_DIR) / "assets";
}

fs::path cameraCallLogDir() { return home() / "InfoKApiLogs"; }

}  // namespace cvm::paths
