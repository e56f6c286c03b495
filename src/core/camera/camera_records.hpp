#pragma once
// A camera's stored record, the same record with its login, and the in-memory credential cache.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/camera/camera_models.hpp"
#include "util/runtime.hpp"

namespace cvm {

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

class CameraDeviceDetail {
 public:
  // The stored keys name these two otherwise: the MAC is stored as "ipAddress", the address as "hostName".
  std::string mac;                // the camera's MAC address, as the browser sent it (the store key)
  std::optional<std::string> ip;  // the camera's IP address
  std::optional<std::string> autoUpdate;
  std::optional<std::string> grouping;
  std::optional<std::string> firmwareDownloadStatus;
  std::optional<std::string> firmwareType;
  std::optional<std::string> firmwareSkipVersion;
  std::optional<std::string> weeklyCheckUpdate;
  std::optional<std::string> securityProfile;
  std::optional<int> httpPort;
  std::optional<int> httpsPort;
  std::optional<int> httpOrhttps;  // 0 HTTP, 1 HTTPS, 2 both
  std::optional<std::string> scheduledUpdateDateTime;
  std::optional<std::string> cameraType;  // "kAPI" or "onvif"
  std::optional<std::string> userRole;

  // The fifteen keys in their fixed order, absent values as null.
  Json toJson() const;
  // Throws std::invalid_argument on a value of the wrong kind or a missing "ipAddress".
  static CameraDeviceDetail fromJson(const Json& j);
};

class CameraAuthorization : public CameraDeviceDetail {
 public:
  std::string userName;
  std::string password;

  CameraAuthorization() = default;
  // IP address, MAC address, password, user name; cameraType becomes "kAPI".
  CameraAuthorization(std::string ip, std::string mac, std::string password, std::string userName,
                      std::optional<int> httpOrhttps = std::nullopt, std::optional<int> httpPort = std::nullopt,
                      std::optional<int> httpsPort = std::nullopt);

  // The fifteen keys, then "userName" and "password". Never stored.
  Json toJson() const;
  // The record without credentials: what the settings store writes.
  CameraDeviceDetail deviceDetail() const;

  // httpOrhttps 0: httpPort or 80; anything else (absence included): httpsPort or 443.
  int effectivePort() const;
  std::string scheme() const;  // "http" when httpOrhttps is 0, else "https"
  std::string buildUrl(const std::string& path) const;
  std::string buildUrlIpAddress(const std::string& ip, const std::string& path) const;

  // The builders' port rule: 0 → http, httpPort|80; 1|2 → https, httpsPort|443;
  // absent → https, httpPort|443; other → https, httpPort|80.
  int builderPort() const;
  // scheme + "://" + ip + ":" + builderPort() + path. An IPv6 literal is put in brackets.
  std::string builderUrl(const std::string& ip, const std::string& path) const;
};

// The only holder of camera credentials, keyed by the exact MAC text. Loop thread only.
class CameraAuthManager {
 public:
  static void saveCamera(std::shared_ptr<CameraAuthorization> record);
  static std::shared_ptr<CameraAuthorization> getCamera(const std::string& mac);
  static bool removeCamera(const std::string& mac);
  static void clear();  // tests and restarts

 private:
  static std::map<std::string, std::shared_ptr<CameraAuthorization>>& map();
};

// An IP address literal for the host part of a URL: IPv6 in brackets, IPv4 as is.
std::string urlHost(const std::string& ip);

// The camera records' operations of the settings store.
namespace PreferenceHelper {

Task<CameraLogin> getFallbackCameraLogin();

// Camera records (with the credential cache, CameraAuthManager).
Task<std::shared_ptr<CameraAuthorization>> getCameraAuthorization(std::string mac);
Task<void> saveCameraAuthorization(std::shared_ptr<CameraAuthorization> record);
// Throws CustomError "No camera settings found" when there is no record. Waits for the write.
Task<void> saveCameraSetting(std::string mac, CameraSettingUpdate fields);
Task<void> deleteCameraAuthorization(std::string mac);

}  // namespace PreferenceHelper

}  // namespace cvm
