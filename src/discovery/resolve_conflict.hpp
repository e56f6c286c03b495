#pragma once
// The host's ARP table as the discovery and conflict-resolution code sees it: rows of one
// interface, static entries added and removed, each a two-way result. The body records of the
// browser's ARP requests live here too.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/camera/camera_result.hpp"
#include "core/routes/reply.hpp"
#include "platform/arp_probe.hpp"
#include "platform/neighbour_table.hpp"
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
  bool successFlag = false;       // processed, whatever the outcome
  bool resolvedConflict = false;  // the camera took its new address
  // The address the camera was told to take and accepted (not read from a request); written as
  // "newIpAddress" when set.
  std::optional<std::string> newIpAddress;
  Json toJson() const;
  std::string toString() const;
};

// More devices than a conflict ever holds; a longer list is refused before anything runs.
inline constexpr std::size_t kMaxArpDevices = 1000;
// The largest body of the ARP routes (a full device list is a few hundred kilobytes).
inline constexpr std::size_t kMaxArpBodyBytes = std::size_t(1) << 20;

struct ArpRequestPayload {
  IpRange ipRange;
  std::string subnetMask, isDhcp, username, password, useHttps, portNumber;
  std::vector<ARPDevice> deviceList;
  Json toJson() const;
  // Every key required; a value of another kind, or more than kMaxArpDevices devices, throws
  // std::invalid_argument.
  static ArpRequestPayload fromJson(const Json& j);
};

// The outcome of one host interface's resolution.
struct ArpResponse {
  bool status = false;
  std::vector<ARPDevice> deviceList;
  std::string message;  // "successfully updated" or "updated arp list failed"
  Json toJson() const;
};

struct StatusModel;
struct AddressChange;

// What a conflict resolution does to the host and the cameras: the host's neighbour table, ARP
// probes on the link, the cameras' address changes and the browser's notices. Tests replace it.
class ConflictNetwork {
 public:
  virtual ~ConflictNetwork() = default;
  virtual Task<ArpResult<std::vector<ArpEntry>>> readTable(std::string interfaceIp);
  // Results are not looked at: a failed change does not stop the resolution.
  virtual Task<void> addEntry(std::string interfaceName, std::string ip, std::string mac);
  virtual Task<void> deleteEntry(std::string interfaceName, std::string ip);
  // The MAC ("aa-bb-cc-dd-ee-ff") that claims the address on the link, none when nobody does within
  // the probes; a failure when the link cannot be probed.
  virtual Task<Result<std::optional<std::string>>> probe(std::string interfaceName, std::string ip,
                                                         ArpProbeTiming timing);
  virtual Task<StatusModel> changeAddress(AddressChange change);
  virtual void notify(const Json& notice);
  // The host's IPv4 addresses with their interfaces and prefixes (read off the loop), or why they
  // cannot be listed.
  virtual Task<Result<std::vector<LocalAddress>>> localAddresses();
};

class ResolveConflict {
 public:
  // /api/arpResolveConflict: readdresses every camera of the body, one at a time, steering the
  // host's neighbour table so that requests to a shared address reach the camera meant. Always 200.
  static Task<Reply> resolveIPConflict(std::string body);
  static Task<Reply> resolveIPConflict(std::string body, ConflictNetwork& network);
  // One interface's steering loop, one at a time per interface; devices whose MAC is in `busy` (being
  // resolved by another request) fail at once.
  static Task<ArpResponse> _resolveDevices(std::vector<ARPDevice> devices, std::string interfaceIp,
                                           const ArpRequestPayload& payload, ConflictNetwork& network,
                                           const std::set<std::string>& busy);
  // The first address of the range that is neither in the table nor handed out (both compared as
  // text); none when there is none or the range cannot be read.
  static std::optional<std::string> getFirstAvailableIP(const std::vector<ArpEntry>& table,
                                                        const std::vector<std::string>& handedOut,
                                                        const IpRange& range);
  // Why the range cannot serve the interface's subnet, or none when it can: both ends IPv4
  // addresses, start not above end, at most 65,536 addresses, every one a host address of a subnet
  // of the interface.
  static std::optional<std::string> rangeProblem(const IpRange& range, const std::vector<LocalAddress>& local,
                                                 const std::string& interfaceIp);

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
