#pragma once
// Device-management requests that the system writes itself, their reply models and body builders.
#include <optional>
#include <string>

#include "util/runtime.hpp"
#include "onvif/onvif_client.hpp"

namespace cvm::onvif {

enum class FactoryResetType { Hard, Soft };
std::string factoryResetName(FactoryResetType t);  // "Hard" / "Soft"
std::string toString(FactoryResetType t);          // "FactoryResetType.Hard"

struct IPAddress {
  std::optional<std::string> address;
  std::optional<long long> prefixLength;
  static IPAddress fromMap(const Json& map);
  Json toMap() const;
  std::string buildXml() const;
};

struct Config {
  std::optional<IPAddress> manual;
  std::optional<IPAddress> fromDHCP;  // read from replies only, never written
  std::optional<bool> dhcp;           // required in a reply (false when it has no text)
  static Config fromMap(const Json& map);
  Json toMap() const;
  std::string buildXml() const;
};

struct IPv4 {
  std::optional<Config> config;
  static IPv4 fromMap(const Json& map);
  Json toMap() const;
  std::string buildXml() const;
};

struct HwAddress {
  std::optional<std::string> hwAddress;
  static HwAddress fromMap(const Json& map);
  Json toMap() const;
};

struct NetworkInterfaces {
  std::optional<std::string> token;
  std::optional<IPv4> ipv4;
  std::optional<HwAddress> info;
  static NetworkInterfaces fromMap(const Json& map);
  Json toMap() const;
  std::string buildXml() const;
};

struct NetworkGateway {
  std::optional<std::string> ipv4Address;
  static NetworkGateway fromMap(const Json& map);
  Json toMap() const;
  std::string buildXml() const;
};

struct SetNetworkInterfacesResponse {
  std::optional<bool> rebootNeeded;
  static SetNetworkInterfacesResponse fromMap(const Json& map);
};

struct StartFirmwareUpgradeResponse {
  std::optional<std::string> uploadUri, uploadDelay, expectedDownTime;
  static StartFirmwareUpgradeResponse fromMap(const Json& map);
  Json toMap() const;
  std::string toString() const;
};

// Request bodies (fragments for the envelope of the kind that DevicemanagementExt sends them in).
struct DeviceManagementRequestExt {
  static std::string setSystemFactoryDefault(FactoryResetType type);
  static std::string setDNS(const DnsInformation& dns);  // throws OnvifError without a manual entry
  static std::string setNetworkInterfaces(const NetworkInterfaces& ni);
  static std::string setNetworkDefaultGateway(const NetworkGateway& gateway);
  static std::string setUsers(const OnvifUser& user);
  static std::string getNetworkInterfaces();
  static std::string getNetworkDefaultGateway();
  static std::string getStartFirmwareUpgrade();
};

// Each operation logs its name, sends to the connection's device service, and fails with the fault's
// JSON text on a Fault.
struct DevicemanagementExt {
  static Task<void> setSystemFactoryDefault(const OnvifConnection& c, FactoryResetType type);
  static Task<void> setDNS(const OnvifConnection& c, DnsInformation dns);
  static Task<SetNetworkInterfacesResponse> setNetworkInterfaces(const OnvifConnection& c, NetworkInterfaces ni);
  static Task<void> setNetworkDefaultGateway(const OnvifConnection& c, NetworkGateway gateway);
  static Task<bool> setUsers(const OnvifConnection& c, OnvifUser user);
  static Task<NetworkInterfaces> getNetworkInterfaces(const OnvifConnection& c);
  static Task<NetworkGateway> getNetworkDefaultGateway(const OnvifConnection& c);
  static Task<StartFirmwareUpgradeResponse> getFirmwareUpgrade(const OnvifConnection& c);
};

}  // namespace cvm::onvif
