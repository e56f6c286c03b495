// Resolving IP conflicts: every camera of the request gets an address of its own, one at a time.
// The host reaches only the camera that its neighbour table points to, so before each change the
// table is steered with static entries, and read again after it.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_set>

#include "core/camera/camera_models.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "core/routes/json_body.hpp"
#include "core/settings/async_lock.hpp"
#include "discovery/device_discovery.hpp"
#include "discovery/resolve_conflict.hpp"
#include "platform/network_info.hpp"
#include "util/text_codec.hpp"
#include "util/time_limits.hpp"

namespace cvm {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLargestRange = 65536;
// Before an address is handed out: a host on the link answers a probe within milliseconds.
constexpr ArpProbeTiming kFreeAddressProbe{3, 250ms, 500ms};
// After a change: a camera may restart its network, or reboot, before it answers at its new address.
constexpr ArpProbeTiming kMovedCameraProbe{30, 1000ms, 1000ms};

// The pieces of a dotted text folded from the left as value * 256 + piece; none when a piece is not
// a decimal number or the value leaves 64 bits.
std::optional<std::uint64_t> foldedAddress(std::string_view text) {
  std::uint64_t value = 0;
  for (const auto& piece : text::split(text, '.')) {
    std::uint64_t n = 0;
    const char* end = piece.data() + piece.size();
    auto [at, ec] = std::from_chars(piece.data(), end, n);
    if (piece.empty() || ec != std::errc() || at != end) return std::nullopt;
    if (value > (UINT64_MAX - n) / 256) return std::nullopt;
    value = value * 256 + n;
  }
  return value;
}

bool isMac(std::string_view mac) {
  std::string colons(mac);
  std::replace(colons.begin(), colons.end(), '-', ':');
  return kapi::isMacAddress(colons);
}

// Why no address can be given in a pass, or the address.
struct Candidate {
  std::optional<std::string> address;
  std::optional<std::string> problem;
};

// The resolutions under way (loop only). Two at once would steer the same neighbour table and send a
// camera two addresses: an interface serves one resolution at a time, and a camera that one request
// is resolving is refused by every other.
struct Resolutions {
  std::set<std::string> devices;                // MACs ("aa-bb-...") claimed by a running request
  std::map<std::string, AsyncLock> interfaces;  // by interface name
};

Resolutions& resolutions() {
  static Resolutions r;
  return r;
}

// The devices one request resolves, released when the request ends; `busy` holds those another
// request had already claimed.
struct DeviceClaims {
  std::vector<std::string> held;
  std::set<std::string> busy;

  explicit DeviceClaims(const std::vector<ARPDevice>& devices) {
    auto& claimed = resolutions().devices;
    for (const auto& d : devices) {
      if (d.successFlag) continue;
      const std::string key = ResolveConflict::convertMacFormat(d.mac);
      if (std::find(held.begin(), held.end(), key) != held.end()) continue;
      if (claimed.insert(key).second) held.push_back(key);
      else busy.insert(key);
    }
  }
  DeviceClaims(const DeviceClaims&) = delete;
  DeviceClaims& operator=(const DeviceClaims&) = delete;
  ~DeviceClaims() {
    for (const auto& key : held) resolutions().devices.erase(key);
  }
};

// One interface's working state for the length of a request.
struct InterfaceRun {
  InterfaceRun(std::vector<ARPDevice> devices, const ArpRequestPayload& payload, ConflictNetwork& network)
      : devices(std::move(devices)), payload(payload), network(network) {}

  std::vector<ARPDevice> devices;
  const ArpRequestPayload& payload;
  ConflictNetwork& network;
  // The interface that holds the group's "interfaceIP": where the table is steered and addresses are
  // probed; empty, with the reason, when it cannot be found.
  std::string interfaceName;
  std::optional<std::string> interfaceProblem;
  std::vector<ArpEntry> table;
  std::vector<std::string> handedOut;     // addresses given out, in order
  std::vector<std::string> claimed;       // addresses a probe found in use
  std::optional<std::string> rangeError;  // the range cannot serve this interface
  // Static entries added in the current pass, removed when it ends.
  std::vector<std::pair<std::string, std::string>> added;

  bool staticAddress() const { return payload.isDhcp == "0"; }

  bool listed(const ARPDevice& d) const {
    return std::any_of(table.begin(), table.end(), [&](const ArpEntry& e) { return e.mac == d.mac && e.ip == d.ipAddress; });
  }

  // Marks the device processed and tells the browser: resolved without a failure text, else not.
  void report(ARPDevice& d, std::optional<std::string> failure = std::nullopt) {
    d.successFlag = true;
    d.resolvedConflict = !failure;
    Json notice{{"type", "resolveConflict"}, {"mac", d.mac}, {"status", !failure}};
    if (failure) notice["data"] = std::move(*failure);
    if (d.newIpAddress) notice["newIpAddress"] = *d.newIpAddress;
    network.notify(notice);
  }

  Task<void> addStatic(std::string ip, std::string mac) {
    added.emplace_back(interfaceName, ip);
    co_await network.addEntry(interfaceName, std::move(ip), std::move(mac));
  }

  Task<void> removeStatics() {
    auto entries = std::move(added);
    added.clear();
    for (auto& [name, ip] : entries) co_await network.deleteEntry(name, ip);
  }

  // The first address of the range that is not in the table, not given out and not claimed on the
  // link. Only static addressing needs one.
  Task<Candidate> candidate() {
    if (!staticAddress()) co_return Candidate{};
    if (rangeError) co_return Candidate{std::nullopt, rangeError};
    for (;;) {
      std::vector<std::string> taken = handedOut;
      taken.insert(taken.end(), claimed.begin(), claimed.end());
      auto next = ResolveConflict::getFirstAvailableIP(table, taken, payload.ipRange);
      if (!next)
        co_return Candidate{std::nullopt, "No free address in the range " + payload.ipRange.start + " - " +
                                              payload.ipRange.end};
      auto holder = co_await network.probe(interfaceName, *next, kFreeAddressProbe);
      if (holder.isError()) co_return Candidate{std::nullopt, "Cannot check that " + *next + " is free: " + holder.error()};
      if (holder.value()) {
        claimed.push_back(*next);
        continue;
      }
      handedOut.push_back(*next);
      co_return Candidate{next, std::nullopt};
    }
  }

  // Readdresses one camera; the table read after a change it accepted, else none.
  Task<std::optional<std::vector<ArpEntry>>> readdress(ARPDevice& d, Candidate c) {
    if (staticAddress() && !c.address) {
      report(d, *c.problem);
      co_return std::nullopt;
    }
    AddressChange change{d.ipAddress,
                         payload.isDhcp,
                         c.address,
                         payload.subnetMask,
                         {payload.username, payload.password},
                         payload.useHttps,
                         payload.portNumber};
    StatusModel outcome = co_await network.changeAddress(std::move(change));
    d.successFlag = true;
    if (!outcome.status) {
      report(d, outcome.data.value_or(""));
      co_return std::nullopt;
    }
    d.newIpAddress = c.address;
    co_await sleepFor(4s);
    if (!c.address) {
      report(d);  // DHCP: the new address is the camera's to learn
    } else {
      // The camera has really moved only when it answers at its new address with its own MAC.
      auto holder = co_await network.probe(interfaceName, *c.address, kMovedCameraProbe);
      if (holder.isSuccess() && holder.value() && *holder.value() == ResolveConflict::convertMacFormat(d.mac))
        report(d);
      else
        report(d, "The camera did not answer at " + *c.address + " after the change");
    }
    auto fresh = co_await network.readTable(d.interfaceIP);
    if (!fresh.isSuccess()) co_return std::nullopt;
    co_return fresh.value();
  }

  // One pass: steers the table and readdresses exactly one camera.
  Task<void> pass() {
    Candidate c = co_await candidate();
    std::optional<std::vector<ArpEntry>> fresh;
    bool done = false;
    for (auto& d : devices) {
      if (!listed(d)) continue;
      if (d.successFlag) {
        auto other = std::find_if(devices.begin(), devices.end(),
                                  [&](const ARPDevice& o) { return !o.successFlag && o.ipAddress == d.ipAddress; });
        if (other == devices.end()) continue;
        co_await network.deleteEntry(interfaceName, d.ipAddress);
        co_await sleepFor(4s);
        co_await addStatic(other->ipAddress, other->mac);
        fresh = co_await readdress(*other, std::move(c));
      } else {
        fresh = co_await readdress(d, std::move(c));
      }
      done = true;
      break;
    }
    if (!done) {
      auto target = std::find_if(devices.begin(), devices.end(), [](const ARPDevice& d) { return !d.successFlag; });
      if (target == devices.end()) throw std::runtime_error("Exception: No device left to process.");
      for (const auto& e : table)
        if (e.mac != target->mac && e.ip == target->ipAddress) co_await network.deleteEntry(interfaceName, e.ip);
      co_await addStatic(target->ipAddress, target->mac);
      fresh = co_await readdress(*target, std::move(c));
    }
    if (fresh) table = std::move(*fresh);
  }

  // Devices that another request is resolving fail at once; they are not touched.
  void refuseBusy(const std::set<std::string>& busy) {
    for (auto& d : devices)
      if (!d.successFlag && busy.contains(ResolveConflict::convertMacFormat(d.mac)))
        report(d, "The address conflict of this camera is already being resolved");
  }

  // Devices that cannot be readdressed at all fail at once, each with its own text.
  void refuseUnusable() {
    for (auto& d : devices) {
      if (d.successFlag) continue;
      if (!isMac(d.mac)) report(d, "Invalid MAC address: " + d.mac);
      else if (!ipv4Number(d.ipAddress)) report(d, "Invalid IP address: " + d.ipAddress);
      else if (d.interfaceName.empty() || !kapi::isIpLiteral(d.interfaceIP)) report(d, "Invalid interface: " + d.interfaceName);
      else if (payload.isDhcp != "0" && payload.isDhcp != "1") report(d, "Invalid parameter");
      else if (interfaceProblem) report(d, *interfaceProblem);
      else if (d.interfaceName != interfaceName)
        report(d, "Invalid interface: " + d.interfaceName + " does not hold " + d.interfaceIP);
    }
  }

  // Finds the interface that holds `interfaceIp` in the host's list.
  void locateInterface(const Result<std::vector<LocalAddress>>& local, const std::string& interfaceIp) {
    if (local.isError()) {
      interfaceProblem = local.error();
      return;
    }
    auto nic = std::find_if(local.value().begin(), local.value().end(),
                            [&](const LocalAddress& a) { return a.ip == interfaceIp; });
    if (nic == local.value().end()) interfaceProblem = interfaceIp + " is not an address of this host";
    else interfaceName = nic->interfaceName;
  }

  bool anyLeft() const {
    return std::any_of(devices.begin(), devices.end(), [](const ARPDevice& d) { return !d.successFlag; });
  }
};

}  // namespace

// ---- the resolution ----

std::optional<std::string> ResolveConflict::getFirstAvailableIP(const std::vector<ArpEntry>& table,
                                                                const std::vector<std::string>& handedOut,
                                                                const IpRange& range) {
  const auto start = foldedAddress(range.start), end = foldedAddress(range.end);
  if (!start || !end || *start > *end) return std::nullopt;
  std::unordered_set<std::string> taken(handedOut.begin(), handedOut.end());
  for (const auto& e : table) taken.insert(e.ip);
  for (std::uint64_t n = *start;; ++n) {
    std::string address = dottedQuad(static_cast<std::uint32_t>(n));  // the low 32 bits, as four bytes
    if (!taken.contains(address)) return address;
    if (n == *end) return std::nullopt;
  }
}

std::optional<std::string> ResolveConflict::rangeProblem(const IpRange& range, const std::vector<LocalAddress>& local,
                                                         const std::string& interfaceIp) {
  const auto start = ipv4Number(range.start), end = ipv4Number(range.end);
  if (!start || !end) return "Invalid IP range: \"" + range.start + "\" - \"" + range.end + "\" are not two IPv4 addresses";
  if (*start > *end) return "Invalid IP range: " + range.start + " lies above " + range.end;
  if (std::uint64_t(*end) - *start >= kLargestRange) return "Invalid IP range: more than 65536 addresses";
  auto nic = std::find_if(local.begin(), local.end(), [&](const LocalAddress& a) { return a.ip == interfaceIp; });
  if (nic == local.end()) return "Invalid IP range: " + interfaceIp + " is not an address of this host";
  if (rangeOnInterfaceSubnet(local, nic->interfaceName, range.start, range.end)) return std::nullopt;
  return "Invalid IP range: " + range.start + " - " + range.end + " is not a range of host addresses on the subnet of " +
         nic->interfaceName;
}

Task<ArpResponse> ResolveConflict::_resolveDevices(std::vector<ARPDevice> devices, std::string interfaceIp,
                                                   const ArpRequestPayload& payload, ConflictNetwork& network,
                                                   const std::set<std::string>& busy) {
  InterfaceRun run{std::move(devices), payload, network};
  const bool anyToProcess = run.anyLeft();
  run.refuseBusy(busy);
  if (anyToProcess && !run.anyLeft()) co_return ArpResponse{true, std::move(run.devices), "successfully updated"};
  const Result<std::vector<LocalAddress>> local = co_await network.localAddresses();
  run.locateInterface(local, interfaceIp);
  // One resolution at a time steers an interface's table.
  AsyncLock& turn = resolutions().interfaces[run.interfaceName.empty() ? interfaceIp : run.interfaceName];
  AsyncLock::Guard holding = co_await turn.acquire();
  auto first = co_await network.readTable(interfaceIp);
  if (!first.isSuccess()) co_return ArpResponse{false, std::move(run.devices), "updated arp list failed"};
  run.table = first.value();
  if (run.staticAddress() && local.isSuccess()) run.rangeError = rangeProblem(payload.ipRange, local.value(), interfaceIp);
  run.refuseUnusable();
  // Only a group that arrived fully processed runs the pass that finds nobody (and fails the request);
  // one whose devices all failed the checks above is done.
  while (!anyToProcess || run.anyLeft()) {
    std::exception_ptr failure;
    try {
      co_await run.pass();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await run.removeStatics();
    if (failure) std::rethrow_exception(failure);
    if (!run.anyLeft()) break;
  }
  co_return ArpResponse{true, std::move(run.devices), "successfully updated"};
}

Task<Reply> ResolveConflict::resolveIPConflict(std::string body) {
  ConflictNetwork host;
  Reply reply = co_await resolveIPConflict(std::move(body), host);
  co_return reply;
}

Task<Reply> ResolveConflict::resolveIPConflict(std::string body, ConflictNetwork& network) {
  auto answer = [](bool status, std::string data) {
    StatusModel model;
    model.status = status;
    model.data = std::move(data);
    return CommonUtils::jsonEncodingResponse(model.toJson());
  };
  Json json;
  try {
    json = parseJsonText(body);
  } catch (const std::exception& e) {
    co_return answer(false, std::string("Invalid request payload: ") + e.what());
  }
  std::optional<std::string> failure;
  Json results = Json::object();
  try {
    const ArpRequestPayload payload = ArpRequestPayload::fromJson(json);
    auto groups = getGroupedDeviceList(payload.deviceList);
    if (groups.empty()) throw std::runtime_error("Exception: No device groups found to process.");
    const DeviceClaims claims(payload.deviceList);
    for (auto& [interfaceIp, devices] : groups) {
      ArpResponse outcome = co_await _resolveDevices(std::move(devices), interfaceIp, payload, network, claims.busy);
      results[interfaceIp] = outcome.toJson();
    }
  } catch (const std::exception& e) {
    failure = failureText(e);
  }
  if (failure) co_return answer(false, "An internal server error occurred: " + *failure);
  co_return answer(true, dumpJson(results));
}

}  // namespace cvm
