// Camera records in the settings store, under the camera's MAC, and the credential cache in front.
#include <algorithm>

#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "util/console.hpp"
#include "core/settings/preference_helper.hpp"
#include "core/settings/settings_store.hpp"

namespace cvm {
namespace {

SettingsStore& store() { return SettingsStore::instance(); }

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

Task<CameraLogin> PreferenceHelper::getFallbackCameraLogin() {
  CameraLogin login{"admin", "vorpy"};
  if (auto text = store().read(PreferenceHelper::kFallbackCameraLogin)) {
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
  co_await PreferenceHelper::safeWrite(record->mac, dumpJson(record->deviceDetail().toJson()));
  CameraAuthManager::saveCamera(record);
  if (!record->mac.empty()) co_await updateMacAddressKeys(record->mac, true);
}

Task<void> PreferenceHelper::saveCameraSetting(std::string mac, CameraSettingUpdate fields) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) throw CustomError("No camera settings found");
  CameraAuthorization& r = *record;
  if (fields.username) r.userName = *fields.username;
  if (fields.password) r.password = *fields.password;
  if (fields.ipAddress) r.ip = *fields.ipAddress;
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
  co_await PreferenceHelper::saveCameraAuthorization(record);
}

Task<void> PreferenceHelper::deleteCameraAuthorization(std::string mac) {
  co_await store().remove(mac);
  CameraAuthManager::removeCamera(mac);
  co_await updateMacAddressKeys(mac, false);
}

}  // namespace cvm
