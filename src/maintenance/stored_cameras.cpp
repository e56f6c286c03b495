/*
 * Reads the stored camera list from the settings and filters it, keeping an absent list apart from
 * an unreadable one.
 */
#include "maintenance/stored_cameras.hpp"

#include "core/camera/camera_url.hpp"
#include "core/settings/preference_helper.hpp"
#include "util/json.hpp"

namespace cvm {

std::optional<std::vector<std::string>> storedCameraMacs() {
  try {
    const auto text = PreferenceHelper::read(PreferenceHelper::kMacAddressKeys);
    if (!text) return std::vector<std::string>{};
    const Json list = Json::parse(*text);
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> macs;
    for (const auto& element : list) {
      if (!element.is_string()) return std::nullopt;
      // A text that is no MAC address is only skipped, while a number would void the whole list.
      if (kapi::isMacAddress(element.get<std::string>())) macs.push_back(element.get<std::string>());
    }
    return macs;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace cvm
