#include "bulk/bulk_group_name.hpp"

#include <algorithm>
#include <stdexcept>

#include "bulk/json_text.hpp"
#include "core/camera/camera_records.hpp"
#include "util/console.hpp"
#include "core/settings/preference_helper.hpp"
#include "core/settings/settings_store.hpp"
#include "core/camera/camera_url.hpp"

namespace cvm {
namespace {

namespace PH = PreferenceHelper;

// A record is in the group when its "group" or its "grouping" is that very text.
bool inGroup(const Json& record, const std::string& name) {
  for (const char* key : {"group", "grouping"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// The settings that are camera records (keys of the MAC form), in the store's order.
std::vector<std::pair<std::string, std::string>> cameraRecords() {
  auto all = SettingsStore::instance().readAll();
  std::erase_if(all, [](const auto& entry) { return !kapi::isMacAddress(entry.first); });
  return all;
}

void skipping(const std::string& key, const std::exception& e) {
  console::error("Skipping key {} due to decode error: {}", key, e.what());
}

// "groupNameList", empty when absent; throws when it is not a JSON array of texts.
Task<std::vector<std::string>> groupNames() {
  auto names = co_await PH::getGroupNameList();
  if (!names) co_return std::vector<std::string>();
  co_return std::move(*names);
}

}  // namespace

Task<int> BulkGroupName::deleteGroupCount(std::string groupName) {
  int count = 0;
  for (const auto& [key, value] : cameraRecords()) {
    try {
      Json record = parseJsonText(value);
      if (record.is_object() && inGroup(record, groupName)) ++count;
    } catch (const JsonTextError& e) {
      skipping(key, e);
    }
  }
  co_return count;
}

Task<GroupDeletion> BulkGroupName::deleteGroupName(std::string groupName) {
  GroupDeletion result;
  for (const auto& [key, value] : cameraRecords()) {
    try {
      Json record = parseJsonText(value);
      if (!record.is_object() || !inGroup(record, groupName)) continue;
      record["group"] = nullptr;
      record["grouping"] = nullptr;
      co_await PH::write(key, dumpJson(record));
      // The record's own fields replace the raw write where the record reads as a camera record.
      if (auto camera = co_await PH::getCameraAuthorization(key)) {
        camera->grouping.reset();
        co_await PH::saveCameraAuthorization(camera);
      }
      result.affectedMacs.push_back(key);
    } catch (const std::exception& e) {
      skipping(key, e);
    }
  }
  result.affectedCount = static_cast<int>(result.affectedMacs.size());

  auto names = co_await groupNames();
  if (auto it = std::find(names.begin(), names.end(), groupName); it != names.end()) {
    names.erase(it);
    co_await PH::write(PH::kGroupNameList, dumpJson(Json(names)));
  }
  co_return result;
}

Task<int> BulkGroupName::renameDevicesGroup(std::vector<std::string> macList, std::string groupName) {
  // Only camera records may be changed: another settings key ("port", "bulkConfigData") never is.
  for (const auto& mac : macList) {
    if (!kapi::isMacAddress(mac)) throw std::invalid_argument("not a MAC address: \"" + mac + "\"");
  }
  int count = 0;
  for (const auto& mac : macList) {
    auto value = PH::read(mac);
    if (!value) continue;
    Json record = parseJsonText(*value);
    if (!record.is_object()) throw std::invalid_argument("the record of " + mac + " is not a JSON object");
    record["group"] = groupName;
    co_await PH::write(mac, dumpJson(record));
    if (auto camera = co_await PH::getCameraAuthorization(mac)) {
      camera->grouping = groupName;
      co_await PH::saveCameraAuthorization(camera);
    }
    ++count;
  }

  auto names = co_await groupNames();
  if (std::find(names.begin(), names.end(), groupName) == names.end()) {
    names.push_back(groupName);
    co_await PH::write(PH::kGroupNameList, dumpJson(Json(names)));
  }
  co_return count;
}

}  // namespace cvm
