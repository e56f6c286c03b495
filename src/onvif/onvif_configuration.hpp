#pragma once
// The controller behind the ONVIF routes: connections (with the one cached connection), and one
// operation per route. Arguments that a route may lack arrive as std::nullopt; the operation checks them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/routes/reply.hpp"
#include "core/routes/request.hpp"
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

class OnvifConfiguration {
 public:
  using Opt = std::optional<std::string>;
  using Connection = std::shared_ptr<onvif::OnvifConnection>;

  // The cached connection when it holds exactly this login, else a new one (at most 120 s) that then
  // replaces it. The address must be an IPv4 or IPv6 literal.
  static Task<Connection> onvifConnect(std::string ipAddress, std::string userName, std::string password);
  // onvifConnect with the login held for the MAC; CustomError "Preference not having data for the mac".
  static Task<Connection> onvifConnectWithPreference(std::string mac, std::string ipAddress);
  // A connection outside the cache that logs to the ONVIF log (identification, readdressing).
  static Task<Connection> openConnection(std::string address, std::string userName, std::string password,
                                         std::chrono::milliseconds limit);
  static std::string _userProfilePath();
  static std::optional<std::chrono::seconds> _parseIso8601Duration(std::string_view text);
  static onvif::H264Profile fromValue(std::string_view text) { return onvif::h264ProfileFromValue(text); }

  // Reboot and factory default.
  static Task<Reply> setSystemFactoryDefault(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> systemMaintenance(Opt ip, Opt mac, Opt type);
  static Task<Reply> systemReboot(Opt ip, Opt mac);

  // Network settings.
  static Task<Reply> setDns(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> setNetworkDefaultGateway(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> setNetworkInterfaces(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> getNetworkInterfaces(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> getNetworkDefaultGateway(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> getDns(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> getNetworkDetail(Opt ip, Opt mac);
  static Task<Reply> updateNetworkDetail(Opt ip, Opt mac, std::string body);
  // Failures escape (the route answers the plain-text 500).
  static Task<Reply> updateNetworkWithOutToken(Opt ip, Opt mac, std::string body);

  // User, capabilities and firmware upload.
  static Task<Reply> getUserName(Opt ip, Opt mac);
  static Task<Reply> updateUser(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> getCapabilities(Opt ip, Opt mac);
  static Task<Reply> getFirmwareUpgrade(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> uploadFirmwareUpgrade(const Request& request, Opt mac, Opt ip);

  // Identification.
  static Task<Reply> getDeviceDetail(std::string ip, std::string userName, std::string password);
  static Task<Reply> getOnvifDeviceDetail(std::string ip, std::string userName, std::string password, Opt group);
  static Task<Reply> getCameraInformation(Opt ip, Opt mac);

  // Video encoder.
  static Task<Reply> getVideoStreamingDetail(Opt ip, Opt mac);
  static Task<Reply> setVideoEncoderConfiguration(Opt ip, Opt mac, std::string body);
  static Task<Reply> getVideoEncoderConfigurationOptions(Opt ip, Opt mac, Opt userName, Opt password);

  // Profiles, imaging and snapshot.
  static Task<Reply> getProfiles(Opt ip, Opt mac, Opt userName, Opt password);
  static Task<Reply> getImagingSettings(Opt mac, Opt ip);
  static Task<Reply> setImagingSettings(Opt mac, Opt ip, Opt contrast, Opt colorSaturation, Opt brightness,
                                        Opt sharpness);
  static Task<Reply> getOptions(Opt mac, Opt ip);
  static Task<Reply> getSnapshot(Opt ip, Opt mac);

  // The waits of the operations (after a reset, before a reboot's reply, an upload delay) go through
  // this; tests replace it to record the waits instead of sleeping.
  using Sleep = std::function<Task<void>(std::chrono::milliseconds)>;
  static void setSleep(Sleep sleep);
  static void clearCachedConnection();  // tests and restarts
  static Connection cachedConnection();
};

}  // namespace cvm
