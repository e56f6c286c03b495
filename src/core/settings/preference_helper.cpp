#include "core/settings/preference_helper.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "util/console.hpp"
#include "core/settings/settings_store.hpp"

namespace cvm {
namespace {

SettingsStore& store() { return SettingsStore::instance(); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::optional<bool> readFlag(const std::string& key) {
  auto v = store().read(key);
  if (!v) return std::nullopt;
  return lower(*v) == "true";
}

// Decimal digits with an optional sign and surrounding blanks; anything else, or a value out of range,
// is not a number.
std::optional<int> parseInt(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// "macAddressKeys" as a JSON array; a missing or unreadable list counts as empty.
Json macAddressKeys() {
  auto text = store().read(PreferenceHelper::kMacAddressKeys);
  if (!text) return Json::array();
  Json list = Json::parse(*text, nullptr, false);
  return list.is_array() ? list : Json::array();
}

// Keeps "macAddressKeys" as the MACs of all stored camera records. Read and write happen under the
// lock so that two saves of different cameras cannot drop each other's MAC.
Task<void> updateMacAddressKeys(const std::string& mac, bool present) {
  auto guard = co_await PreferenceHelper::lock().acquire();
  Json list = macAddressKeys();
  auto it = std::find(list.begin(), list.end(), Json(mac));
  if (present == (it != list.end())) co_return;
  if (present)
    list.push_back(mac);
  else
    list.erase(it);
  co_await store().write(PreferenceHelper::kMacAddressKeys, dumpJson(list));
}

}  // namespace

AsyncLock& PreferenceHelper::lock() {
  static AsyncLock l;
  return l;
}

std::optional<std::string> PreferenceHelper::read(const std::string& key) { return store().read(key); }

Task<void> PreferenceHelper::write(std::string key, std::string value) {
  co_await store().write(std::move(key), std::move(value));
}

Task<void> PreferenceHelper::remove(std::string key) { co_await store().remove(std::move(key)); }

Task<void> PreferenceHelper::safeWrite(std::string key, std::string value) {
  auto guard = co_await lock().acquire();
  co_await store().write(std::move(key), std::move(value));
}

Task<std::optional<int>> PreferenceHelper::getPort() {
  auto v = store().read(kPort);
  co_return v ? parseInt(*v) : std::nullopt;
}

Task<void> PreferenceHelper::savePort(int port) { co_await safeWrite(kPort, std::to_string(port)); }

Task<std::optional<std::string>> PreferenceHelper::gethttp_https() { co_return store().read(kHttpHttps); }

Task<void> PreferenceHelper::savehttp_https(std::string value) {
  co_await safeWrite(kHttpHttps, std::move(value));
}

Task<std::optional<bool>> PreferenceHelper::getEulaStatus() { co_return readFlag(kEula); }

Task<bool> PreferenceHelper::saveEulaStatus(std::string text) {
  const bool flag = lower(std::move(text)) == "true";
  co_await safeWrite(kEula, flag ? "true" : "false");
  co_return flag;
}

std::string PreferenceHelper::advancedKeyForMac(const std::string& mac) { return "advancedStatus_" + mac; }

Task<std::optional<bool>> PreferenceHelper::getAdvancedStatus(std::string mac) {
  co_return readFlag(advancedKeyForMac(mac));
}

Task<bool> PreferenceHelper::saveAdvancedStatus(std::string mac, bool flag) {
  co_await safeWrite(advancedKeyForMac(mac), flag ? "true" : "false");
  co_return flag;
}

Task<std::optional<std::vector<std::string>>> PreferenceHelper::getGroupNameList() {
  auto text = store().read(kGroupNameList);
  if (!text) co_return std::nullopt;
  Json list = Json::parse(*text);
  if (!list.is_array()) throw std::invalid_argument("\"groupNameList\" is not a JSON array");
  co_return list.get<std::vector<std::string>>();
}

Task<void> PreferenceHelper::saveGroupName(std::string name) {
  auto guard = co_await lock().acquire();
  std::vector<std::string> names;
  if (auto text = store().read(kGroupNameList)) {
    try {
      names = Json::parse(*text).get<std::vector<std::string>>();
    } catch (const Json::exception&) {
      names.clear();  // an unreadable list is replaced
    }
  }
  names.insert(names.begin(), std::move(name));
  co_await store().write(kGroupNameList, dumpJson(Json(names)));
}

Task<CameraLogin> PreferenceHelper::getFallbackCameraLogin() {
  CameraLogin login{"admin", "vorpy"};
  if (auto text = store().read(kFallbackCameraLogin)) {
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("userName") && j["userName"].is_string() && j.contains("password") &&
        j["password"].is_string()) {
      login = {j["userName"].get<std::string>(), j["password"].get<std::string>()};
    }
  }
  co_return login;
}

Task<std::shared_ptr<CameraAuthorization>> PreferenceHelper::getCameraAuthorization(std::string mac) {
  if (auto cached = CameraAuthManager::getCamera(mac)) co_return cached;
  std::string failure;
  try {
    auto text = store().read(mac);
    if (!text || text->empty()) co_return nullptr;
    // A named callable: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    auto decode = [text = std::move(*text)] {
      Json j = Json::parse(text);
      if (!j.is_object()) throw std::invalid_argument("the camera record is not a JSON object");
      return CameraDeviceDetail::fromJson(j);
    };
    CameraDeviceDetail detail = co_await runBlocking(std::move(decode));
    // A record cached while the text was decoded (a save with the login, or another read) is the
    // shared instance; replacing it would drop its login.
    if (auto cached = CameraAuthManager::getCamera(mac)) co_return cached;
    auto record = std::make_shared<CameraAuthorization>();
    static_cast<CameraDeviceDetail&>(*record) = std::move(detail);
    CameraAuthManager::saveCamera(record);
    co_return record;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  console::error("Failed to parse camera auth for {}: {}", mac, failure);
  co_return nullptr;
}

Task<void> PreferenceHelper::saveCameraAuthorization(std::shared_ptr<CameraAuthorization> record) {
  if (!record) co_return;
  co_await safeWrite(record->ipAddress, dumpJson(record->deviceDetail().toJson()));
  CameraAuthManager::saveCamera(record);
  if (!record->ipAddress.empty()) co_await updateMacAddressKeys(record->ipAddress, true);
}

Task<void> PreferenceHelper::saveCameraSetting(std::string mac, CameraSettingUpdate fields) {
  auto record = co_await getCameraAuthorization(mac);
  if (!record) throw CustomError("No camera settings found");
  CameraAuthorization& r = *record;
  if (fields.username) r.userName = *fields.username;
  if (fields.password) r.password = *fields.password;
  if (fields.ipAddress) r.hostName = *fields.ipAddress;
  if (fields.firmwareDownloadStatus) {
    r.firmwareDownloadStatus = storedText(*fields.firmwareDownloadStatus);
    if (*fields.firmwareDownloadStatus == FirmwareDownloadStatus::notStarted) {
      r.firmwareType.reset();
      r.scheduledUpdateDateTime.reset();
    }
  }
  if (fields.firmwareType) r.firmwareType = storedText(*fields.firmwareType);
  if (fields.firmwareSkipVersion) {
    if (fields.firmwareSkipVersion->empty())
      r.firmwareSkipVersion.reset();
    else
      r.firmwareSkipVersion = *fields.firmwareSkipVersion;
  }
  if (fields.securityProfile) r.securityProfile = *fields.securityProfile;
  if (fields.httpHttps) r.httpOrhttps = *fields.httpHttps;
  if (fields.httpPort) r.httpPort = *fields.httpPort;
  if (fields.httpsPort) r.httpsPort = *fields.httpsPort;
  if (fields.scheduledUpdateDateTime) r.scheduledUpdateDateTime = *fields.scheduledUpdateDateTime;
  if (fields.cameraType) r.cameraType = cameraTypeName(*fields.cameraType);
  co_await saveCameraAuthorization(record);
}

Task<void> PreferenceHelper::deleteCameraAuthorization(std::string mac) {
  co_await store().remove(mac);
  CameraAuthManager::removeCamera(mac);
  co_await updateMacAddressKeys(mac, false);
}

}  // namespace cvm
