#pragma once
// The media relay that live view runs on: a program shipped in the folder "mediamtx" beside the host,
// started with its own configuration file at every launch and left running.
#include <filesystem>
#include <string>
#include <vector>

namespace cvm {

// "<program dir>/mediamtx/mediamtx" and its one argument "<program dir>/mediamtx/mediamtx.yml".
std::vector<std::string> mediaRelayCommand(const std::filesystem::path& programDir);

// Starts the relay in a session of its own, input and output on /dev/null (its output can hold a
// camera's password), and does not wait for it, look for a running one or ever stop it. False when
// it could not be started; the host does not report that.
bool startMediaRelay(const std::filesystem::path& programDir);

}  // namespace cvm
