/*
 * Builds the relay's command from paths below the program folder and hands it to launchDetached,
 * whose answer is returned unchanged.
 */
#include "app/media_relay.hpp"

#include "platform/process.hpp"

namespace cvm {

std::vector<std::string> mediaRelayCommand(const std::filesystem::path& programDir) {
  const auto folder = programDir / "mediamtx";
  return {(folder / "mediamtx").string(), (folder / "mediamtx.yml").string()};
}

bool startMediaRelay(const std::filesystem::path& programDir) {
  return launchDetached(mediaRelayCommand(programDir));
}

}  // namespace cvm
