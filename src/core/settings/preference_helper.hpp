#pragma once
// The settings store's keys and operations.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/runtime.hpp"
#include "core/settings/async_lock.hpp"

namespace cvm {

class CameraAuthorization;
enum class FirmwareDownloadStatus;
enum class FirmwareType;
enum class CameraType;

struct CameraLogin {
  std::string userName;
  std::string password;
};

// The named fields of saveCameraSetting; unset fields leave the record unchanged.
struct CameraSettingUpdate {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> ipAddress;
  std::optional<FirmwareDownloadStatus> firmwareDownloadStatus;
  std::optional<FirmwareType> firmwareType;
  std::optional<std::string> firmwareSkipVersion;
  // Set to an empty optional-of-optional to clear: securityProfile = std::optional<std::string>{}.
  std::optional<std::optional<std::string>> securityProfile;
  std::optional<int> httpHttps;
  std::optional<int> httpPort;
  std::optional<int> httpsPort;
  std::optional<std::string> scheduledUpdateDateTime;
  std::optional<CameraType> cameraType;
};

class PreferenceHelper {
 public:
  // Fixed keys.
  static constexpr const char* kPort = "port";
  static constexpr const char* kHttpHttps = "http_https";
  static constexpr const char* kTlsCertificateFile = "tlsCertificateFile";
  static constexpr const char* kTlsKeyFile = "tlsKeyFile";
  static constexpr const char* kEula = "hasAcceptedAgreement";
  static constexpr const char* kGroupNameList = "groupNameList";
  static constexpr const char* kBulkConfigData = "bulkConfigData";
  static constexpr const char* kMacAddressKeys = "macAddressKeys";
  static constexpr const char* kFallbackCameraLogin = "fallbackCameraLogin";

  static Task<std::optional<int>> getPort();
  static Task<void> savePort(int port);
  static Task<std::optional<std::string>> gethttp_https();
  static Task<void> savehttp_https(std::string value);
  static Task<std::optional<bool>> getEulaStatus();
  static Task<bool> saveEulaStatus(std::string text);
  static std::string advancedKeyForMac(const std::string& mac);
  static Task<std::optional<bool>> getAdvancedStatus(std::string mac);
  static Task<bool> saveAdvancedStatus(std::string mac, bool flag);
  // Throws when "groupNameList" is not a JSON array.
  static Task<std::optional<std::vector<std::string>>> getGroupNameList();
  static Task<void> saveGroupName(std::string name);
  // Waits for the lock, writes, releases; completes after the durable write.
  static Task<void> safeWrite(std::string key, std::string value);
  static Task<CameraLogin> getFallbackCameraLogin();

  // Camera records (with the credential cache, CameraAuthManager).
  static Task<std::shared_ptr<CameraAuthorization>> getCameraAuthorization(std::string mac);
  static Task<void> saveCameraAuthorization(std::shared_ptr<CameraAuthorization> record);
  // Throws CustomError "No camera settings found" when there is no record. Waits for the write.
  static Task<void> saveCameraSetting(std::string mac, CameraSettingUpdate fields);
  static Task<void> deleteCameraAuthorization(std::string mac);

  // Plain accessors over the store for other subsystems' keys.
  static std::optional<std::string> read(const std::string& key);
  static Task<void> write(std::string key, std::string value);  // without the lock
  static Task<void> remove(std::string key);                    // without the lock

  static AsyncLock& lock();
};

}  // namespace cvm
