#pragma once
// The controller behind the ONVIF routes: connections (with the one cached connection), and one
// operation per route. An operation takes its camera as a CameraTarget (address, MAC and login) and
// typed values, returns the members of its success reply (or a typed record) and throws on failure;
// the ONVIF route boundary answers every failure with "Invalid parameter".
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/camera/camera_models.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/routes/reply.hpp"
#include "util/runtime.hpp"
#include "onvif/media_ext.hpp"
#include "onvif/onvif_client.hpp"

namespace cvm {

enum class SystemMaintenanceType { soft, hard, reboot };
std::string toString(SystemMaintenanceType t);  // "SystemMaintenanceType.soft"

struct SystemMaintenanceTypeExtension {
  // The word in lower case "soft", "hard" or "reboot"; anything else gives none.
  static std::optional<SystemMaintenanceType> toSystemMaintenanceType(std::string_view word);
};

// What identification reads of a camera: its device information and its hardware address (upper case).
struct OnvifDeviceDetail {
  std::optional<std::string> model, firmwareVersion, hardwareId, manufacturer, serialNumber, macAddress;
  // {"status": true, "model", "firmwareVersion", "hardwareId", "manufacturer", "serialNumber", "macAddress"}
  Json toJson() const;
};

// The four imaging values that /api/setImagingSettings sends (decimal texts of the query).
struct ImagingValues {
  double contrast = 0, colorSaturation = 0, brightness = 0, sharpness = 0;
};

// A failure of an ONVIF operation as the console log records it (its kind and text).
Failure onvifFailure(const std::exception& e);

class OnvifConfiguration {
 public:
  using Connection = std::shared_ptr<onvif::OnvifConnection>;

  // The cached connection when it holds exactly this login, else a new one (at most 120 s) that then
  // replaces it. The address is an IP literal, or the URL of the camera's device service on an IP
  // literal without user information.
  static Task<Connection> onvifConnect(std::string address, std::string userName, std::string password);
  // onvifConnect with the login held for the MAC; CustomError "Preference not having data for the mac".
  static Task<Connection> onvifConnectWithPreference(std::string mac, std::string ipAddress);
  // onvifConnect with the camera's address and login.
  static Task<Connection> connect(const CameraTarget& camera);
  // A connection outside the cache that logs to the ONVIF log (identification, readdressing).
  static Task<Connection> openConnection(std::string address, std::string userName, std::string password,
                                         std::chrono::milliseconds limit);
  static std::string _userProfilePath();
  static std::optional<std::chrono::seconds> _parseIso8601Duration(std::string_view text);
  static onvif::H264Profile fromValue(std::string_view text) { return onvif::h264ProfileFromValue(text); }

  // Reboot and factory default.
  static Task<Json> setSystemFactoryDefault(CameraTarget camera);
  static Task<Json> systemMaintenance(CameraTarget camera, std::string type);
  static Task<Json> systemReboot(CameraTarget camera);

  // Network settings.
  static Task<Json> setDns(CameraTarget camera);
  static Task<Json> setNetworkDefaultGateway(CameraTarget camera);
  static Task<Json> setNetworkInterfaces(CameraTarget camera);
  static Task<Json> getNetworkInterfaces(CameraTarget camera);
  static Task<Json> getNetworkDefaultGateway(CameraTarget camera);
  static Task<Json> getDns(CameraTarget camera);
  static Task<Json> getNetworkDetail(CameraTarget camera);
  static Task<Json> updateNetworkDetail(CameraTarget camera, std::string body);
  // Failures escape (the route answers the plain-text 500).
  static Task<Reply> updateNetworkWithOutToken(CameraTarget camera, std::string body);

  // Moves the camera that answers at `address` to a static address (`dhcpChoice` "0") or to DHCP
  // ("1"), on a connection of its own (at most 120 s to connect, not the cached one). Success: the
  // reboot reply's message, or "Resolved conflict. Not require reboot"; failure: "Token is failed",
  // "Connection timeout" or "Something went wrong".
  static Task<Result<std::string>> resolveConflictNetworkWithOutToken(std::string address, std::string dhcpChoice,
                                                                      std::optional<std::string> newAddress,
                                                                      std::string subnetMask, CameraLogin login);
  // The count of 1 bits of a mask of exactly four decimal pieces (none otherwise); the mask is not
  // checked further: 255.0.255.0 gives 16.
  static std::optional<long long> subnetMaskToPrefix(std::string_view mask);

  // User, capabilities and firmware upload.
  static Task<Json> getUserName(CameraTarget camera);
  // `changed`: the user on the camera whose password is set.
  static Task<Json> updateUser(CameraTarget camera, CameraLogin changed);
  static Task<Json> getCapabilities(CameraTarget camera);
  static Task<Reply> getFirmwareUpgrade(CameraTarget camera);
  // The address that the camera names for a firmware upload, once it is known to lie on the camera
  // itself and the camera's UploadDelay has passed.
  static Task<std::string> firmwareUploadAddress(CameraTarget camera);

  // Identification.
  static Task<OnvifDeviceDetail> readDeviceDetail(std::string ip, std::string userName, std::string password);
  static Task<Reply> getDeviceDetail(std::string ip, std::string userName, std::string password);
  // The camera as the browser lists it; failures carry the texts of getOnvifDeviceDetail.
  static Task<Result<Camera>> identify(std::string ip, std::string userName, std::string password,
                                       std::optional<std::string> group);
  static Task<Reply> getOnvifDeviceDetail(std::string ip, std::string userName, std::string password,
                                          std::optional<std::string> group);
  static Task<Reply> getCameraInformation(std::optional<std::string> ip, std::optional<std::string> mac);

  // Video encoder.
  static Task<Json> getVideoStreamingDetail(CameraTarget camera);
  static Task<Json> setVideoEncoderConfiguration(CameraTarget camera, std::string body);
  static Task<Json> getVideoEncoderConfigurationOptions(CameraTarget camera);

  // Profiles, imaging and snapshot.
  static Task<Json> getProfiles(CameraTarget camera);
  static Task<Json> getImagingSettings(CameraTarget camera);
  static Task<Json> setImagingSettings(CameraTarget camera, ImagingValues values);
  static Task<Json> getOptions(CameraTarget camera);
  static Task<Json> getSnapshot(CameraTarget camera);
  // The stream address of the camera's first media profile, with the login held for the MAC; none on
  // any failure (no record, no connection, no media service, no profile, a fault).
  static Task<std::optional<std::string>> getStreamUrl(std::string ipAddress, std::string mac);

  static void clearCachedConnection();  // tests and restarts
  static Connection cachedConnection();
};

}  // namespace cvm
