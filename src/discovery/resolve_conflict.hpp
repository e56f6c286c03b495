#pragma once
// The host's ARP table as the discovery and conflict-resolution code sees it: rows of one
// interface, static entries added and removed, each a two-way result. The body records of the
// browser's ARP requests live here too.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/camera/camera_result.hpp"
#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

struct ArpEntry {
  std::string ip;
  std::string mac;   // six lower-case pairs joined by "-"
  std::string type;  // "dynamic" or "static"
  Json toJson() const;
  std::string toString() const;
  bool operator==(const ArpEntry&) const = default;
};

struct ArpCommandException {
  std::string message;
  int exitCode = 0;
  // "ArpCommandException (Exit Code: <code>): <message>"
  std::string toString() const;
};

template <class T>
class ArpResult {
 public:
  ArpResult(T value) : value_(std::move(value)) {}                       // NOLINT
  ArpResult(ArpCommandException failure) : failure_(std::move(failure)) {}  // NOLINT
  bool isSuccess() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  const ArpCommandException& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<ArpCommandException> failure_;
};

struct IpRange {
  std::string start, end;
};

struct ARPDevice {
  std::string ipAddress, mac, interfaceName, interfaceIP;
  bool successFlag = false;
  bool resolvedConflict = false;
  Json toJson() const;
  std::string toString() const;
};

struct ArpRequestPayload {
  IpRange ipRange;
  std::string subnetMask, isDhcp, username, password, useHttps, portNumber;
  std::vector<ARPDevice> deviceList;
  Json toJson() const;
  // Every key required; a value of another kind throws std::invalid_argument.
  static ArpRequestPayload fromJson(const Json& j);
};

class ResolveConflict {
 public:
  // The rows of the interface holding this IPv4 address.
  static Task<ArpResult<std::vector<ArpEntry>>> getArpResponse(std::string interfaceIp);
  // A permanent row ip -> mac: "successfully added".
  static Task<ArpResult<std::string>> addMacInArpTableNetsh(std::string interfaceName, std::string ip, std::string mac);
  // Removes the row of ip: "successfully deleted"; a row that is not there: "No ARP entry found for <ip>.", 0.
  static Task<ArpResult<std::string>> deleteMacInArpTableNetsh(std::string interfaceName, std::string ip);
  // "AA:BB:CC:DD:EE:FF" -> "aa-bb-cc-dd-ee-ff"; no checking.
  static std::string convertMacFormat(std::string_view mac);
  // Devices by "interfaceIP", keys in order of first appearance.
  static std::vector<std::pair<std::string, std::vector<ARPDevice>>> getGroupedDeviceList(const std::vector<ARPDevice>& devices);
};

// /api/addMacInArpTable, /api/deleteIpAddressInArp, /api/getArbDeviceList.
enum class ArpRouteAction { add, remove, read };
Task<Reply> arpRoute(ArpRouteAction action, std::string body);

}  // namespace cvm
