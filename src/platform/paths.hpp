#pragma once
// Every path the program reads or writes comes from here, so tests can point HOME and the XDG
// variables at a temporary folder.
#include <filesystem>

namespace cvm::paths {

namespace fs = std::filesystem;

fs::path home();            // $HOME (the user's profile folder)
fs::path dataDir();         // ${XDG_DATA_HOME:-$HOME/.local/share}/Corvane/XOV, created when missing
fs::path configDir();       // ${XDG_CONFIG_HOME:-$HOME/.config}/Corvane/XOV, created when missing
// <dataDir>/uploads (0700): files of requests being received, each removed when its request ends.
fs::path uploadsDir();
// ${XDG_RUNTIME_DIR} when it is the user's own folder (owner, not writable by others); else
// /run/user/<uid> under the same test; else /tmp/corvane-<uid>, made 0700 and checked likewise.
// Throws std::runtime_error when none qualifies.
fs::path runtimeDir();
fs::path downloadsDir();    // the XDG download folder, else $HOME/Downloads
fs::path tempDir();         // $TMPDIR or /tmp
fs::path programDir();      // folder of the running program
fs::path assetsDir();       // the application's assets (web/, certs/, images/, openssl.cnf)
fs::path cameraCallLogDir();  // $HOME/InfoKApiLogs

}  // namespace cvm::paths
