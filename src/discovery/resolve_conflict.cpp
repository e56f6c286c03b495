/*
 * Reads and edits the host's ARP table, and converts the device lists of a conflict resolution to
 * and from JSON. The table calls block, so they run through onPool, and platform failures come
 * back as ArpCommandException values instead of being thrown. arpRoute decodes a request body,
 * groups its devices by interface and acts on the first one, checking it against the neighbour
 * guard before a change. ConflictNetwork offers the same table operations, together with the ARP
 * probe, the address change and the notices, as one object.
 */
#include "discovery/resolve_conflict.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "core/camera/camera_models.hpp"
#include "core/notices/websocket_manager.hpp"
#include "core/routes/json_body.hpp"
#include "discovery/device_discovery.hpp"
#include "platform/neighbour_guard.hpp"
#include "platform/neighbour_table.hpp"

namespace cvm {
namespace {

// Every neighbour-table call is bounded; the table is local, so a short limit suffices.
constexpr std::chrono::milliseconds kTableLimit{5000};

// The platform's error code becomes the exit code that toString prints.
ArpCommandException fromPlatform(const NeighbourFailure& f) { return {f.message, f.code}; }

// Runs `fn` through runBlocking and turns an exception into a failure with exit code -1, so
// callers check one result type. T has to be named at the call, since it cannot be deduced from
// `fn`.
template <class T, class F>
Task<ArpResult<T>> onPool(F fn) {
  try {
    co_return co_await runBlocking(std::move(fn));
  } catch (const std::exception& e) {
    co_return ArpCommandException{std::string("An unexpected error occurred: ") + e.what(), -1};
  }
}

// An absent key and a value of another type give different messages, which arpRoute passes on to
// the client. An empty text is accepted.
std::string requiredText(const JsonFields& f, std::string_view key) {
  const Json* v = f.member(key);
  if (!v) throw std::invalid_argument("Missing required key: " + std::string(key));
  if (!v->is_string()) throw std::invalid_argument("The value of " + std::string(key) + " is not a text");
  return v->get<std::string>();
}

// An absent flag means false, but a present one must be a JSON boolean: the text "true" throws.
bool optionalFlag(const JsonFields& f, std::string_view key) {
  const Json* v = f.member(key);
  if (!v) return false;
  if (!v->is_boolean()) throw std::invalid_argument("The value of " + std::string(key) + " is not a boolean");
  return v->get<bool>();
}

}  // namespace

Json ArpEntry::toJson() const { return Json{{"ip", ip}, {"mac", mac}, {"type", type}}; }
std::string ArpEntry::toString() const { return "ArpEntry(ip: " + ip + ", mac: " + mac + ", type: " + type + ")"; }

std::string ArpCommandException::toString() const {
  return "ArpCommandException (Exit Code: " + std::to_string(exitCode) + "): " + message;
}

Json ARPDevice::toJson() const {
  Json j{{"ipAddress", ipAddress},     {"mac", mac},
         {"interfaceName", interfaceName}, {"interfaceIP", interfaceIP},
         {"successFlag", successFlag}, {"resolvedConflict", resolvedConflict}};
  // The key is left out, not set to null, while no new address is known.
  if (newIpAddress) j["newIpAddress"] = *newIpAddress;
  return j;
}

Json ArpResponse::toJson() const {
  Json devices = Json::array();
  for (const auto& d : deviceList) devices.push_back(d.toJson());
  return Json{{"status", status}, {"deviceList", std::move(devices)}, {"message", message}};
}

std::string ARPDevice::toString() const {
  return "ARPDevice(ipAddress: " + ipAddress + ", mac: " + mac + ", interfaceName: " + interfaceName +
         ", interfaceIP: " + interfaceIP + ", successFlag: " + (successFlag ? "true" : "false") + ")";
}

Json ArpRequestPayload::toJson() const {
  Json devices = Json::array();
  for (const auto& d : deviceList) devices.push_back(d.toJson());
  return Json{{"ipRange", Json{{"start", ipRange.start}, {"end", ipRange.end}}},
              {"subnetMask", subnetMask},
              {"isDhcp", isDhcp},
              {"username", username},
              {"password", password},
              {"useHttps", useHttps},
              {"portNumber", portNumber},
              {"deviceList", devices}};
}

// Throws at the first missing or mistyped key, so a caller gets a complete payload or none.
ArpRequestPayload ArpRequestPayload::fromJson(const Json& j) {
  JsonFields f(j);
  ArpRequestPayload p;
  auto range = f.object("ipRange");
  if (!range) throw std::invalid_argument("Missing required key: ipRange");
  p.ipRange = {requiredText(*range, "start"), requiredText(*range, "end")};
  p.subnetMask = requiredText(f, "subnetMask");
  // isDhcp, useHttps and portNumber are texts in this format; a JSON boolean or number is refused.
  p.isDhcp = requiredText(f, "isDhcp");
  p.username = requiredText(f, "username");
  p.password = requiredText(f, "password");
  p.useHttps = requiredText(f, "useHttps");
  p.portNumber = requiredText(f, "portNumber");
  const Json* list = f.member("deviceList");
  if (!list) throw std::invalid_argument("Missing required key: deviceList");
  if (!list->is_array()) throw std::invalid_argument("The value of deviceList is not a list");
  // Checked before any device is decoded; a list of exactly kMaxArpDevices entries still passes.
  if (list->size() > kMaxArpDevices)
    throw std::invalid_argument("deviceList holds more than " + std::to_string(kMaxArpDevices) + " devices");
  for (const auto& d : *list) {
    JsonFields df(d);
    // The values are matched by position, so their order must follow the fields of ARPDevice. The
    // last one, newIpAddress, starts empty whatever the body holds.
    p.deviceList.push_back({requiredText(df, "ipAddress"), requiredText(df, "mac"), requiredText(df, "interfaceName"),
                            requiredText(df, "interfaceIP"), optionalFlag(df, "successFlag"),
                            optionalFlag(df, "resolvedConflict"), std::nullopt});
  }
  return p;
}

Task<ArpResult<std::vector<ArpEntry>>> ResolveConflict::getArpResponse(std::string interfaceIp) {
  // The closure owns the address, because it runs apart from this coroutine.
  auto read = [ip = std::move(interfaceIp)]() -> ArpResult<std::vector<ArpEntry>> {
    auto rows = readNeighbours(ip, kTableLimit);
    if (auto* f = std::get_if<NeighbourFailure>(&rows)) return fromPlatform(*f);
    std::vector<ArpEntry> out;
    // The texts are moved out of the platform's rows, which are not used again.
    for (auto& r : std::get<0>(rows)) out.push_back({std::move(r.ip), std::move(r.mac), std::move(r.type)});
    return out;
  };
  co_return co_await onPool<std::vector<ArpEntry>>(std::move(read));
}

Task<ArpResult<std::string>> ResolveConflict::addMacInArpTableNetsh(std::string interfaceName, std::string ip,
                                                                    std::string mac) {
  // Captures copies, so the blocking call does not depend on the coroutine's parameters.
  auto add = [=]() -> ArpResult<std::string> {
    auto r = addPermanentNeighbour(interfaceName, ip, mac, kTableLimit);
    if (auto* f = std::get_if<NeighbourFailure>(&r)) return fromPlatform(*f);
    // arpRoute returns this text to the client as "arp_list".
    return std::string("successfully added");
  };
  co_return co_await onPool<std::string>(std::move(add));
}

Task<ArpResult<std::string>> ResolveConflict::deleteMacInArpTableNetsh(std::string interfaceName, std::string ip) {
  auto remove = [=]() -> ArpResult<std::string> {
    auto r = deleteNeighbour(interfaceName, ip, kTableLimit);
    if (auto* f = std::get_if<NeighbourFailure>(&r)) return fromPlatform(*f);
    return std::string("successfully deleted");
  };
  co_return co_await onPool<std::string>(std::move(remove));
}

// Lower case with hyphens: "AA:BB:CC:00:11:22" gives "aa-bb-cc-00-11-22", and a MAC already in
// that form is unchanged. Nothing checks that the text is a MAC.
std::string ResolveConflict::convertMacFormat(std::string_view mac) {
  std::string out;
  // The cast matters: std::tolower is undefined for a negative char.
  for (char c : mac) out += c == ':' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps the interfaces in the order of their first appearance and the devices in their order
// within each. arpRoute depends on that when it takes the first device of the first group.
std::vector<std::pair<std::string, std::vector<ARPDevice>>> ResolveConflict::getGroupedDeviceList(
    const std::vector<ARPDevice>& devices) {
  std::vector<std::pair<std::string, std::vector<ARPDevice>>> out;
  std::unordered_map<std::string, std::size_t> at;  // interface address -> its place in `out`
  for (const auto& d : devices) {
    // For interfaces A, B, A the first two are new and get places 0 and 1; the third finds place 0
    // and joins that group. out.size() is the right place because the append follows at once.
    auto [it, fresh] = at.try_emplace(d.interfaceIP, out.size());
    if (fresh) out.emplace_back(d.interfaceIP, std::vector<ARPDevice>{d});
    else out[it->second].second.push_back(d);
  }
  return out;
}

// ---- the host's side of a conflict resolution ----

Task<ArpResult<std::vector<ArpEntry>>> ConflictNetwork::readTable(std::string interfaceIp) {
  return ResolveConflict::getArpResponse(std::move(interfaceIp));
}

Task<void> ConflictNetwork::addEntry(std::string interfaceName, std::string ip, std::string mac) {
  // The result is dropped, so a caller learns whether the row exists by reading the table again.
  co_await ResolveConflict::addMacInArpTableNetsh(std::move(interfaceName), std::move(ip), std::move(mac));
}

Task<void> ConflictNetwork::deleteEntry(std::string interfaceName, std::string ip) {
  co_await ResolveConflict::deleteMacInArpTableNetsh(std::move(interfaceName), std::move(ip));
}

// Separates a probe that could not be carried out, which is a failure, from one that ran, which
// succeeds with an optional MAC. resolveUnknownCamera needs both checks before it trusts the
// address.
Task<Result<std::optional<std::string>>> ConflictNetwork::probe(std::string interfaceName, std::string ip,
                                                                ArpProbeTiming timing) {
  auto answer = co_await awaitArpProbe(std::move(interfaceName), std::move(ip), timing);
  if (auto* f = std::get_if<NeighbourFailure>(&answer))
    co_return Result<std::optional<std::string>>::failure(f->message, FailureKind::unreachable);
  co_return std::get<0>(answer);
}

Task<StatusModel> ConflictNetwork::changeAddress(AddressChange change) {
  return DeviceDiscovery::changeAddress(std::move(change));
}

void ConflictNetwork::notify(const Json& notice) { WebSocketManager::send(notice); }

Task<Result<std::vector<LocalAddress>>> ConflictNetwork::localAddresses() {
  auto list = [] { return localIpv4Addresses(kTableLimit); };
  // Calls runBlocking directly, so an exception passes to the caller; only a reported platform
  // failure becomes a failed result.
  auto listed = co_await runBlocking(std::move(list));
  if (auto* f = std::get_if<NeighbourFailure>(&listed))
    co_return Result<std::vector<LocalAddress>>::failure("Cannot list the host's interfaces: " + f->message);
  co_return std::get<std::vector<LocalAddress>>(std::move(listed));
}

// Carries out one read, add or delete for the first device of the body; further devices are
// decoded but not acted on. Refusals share one form, a 500 with "status" false and the reason in
// "error".
Task<Reply> arpRoute(ArpRouteAction action, std::string body) {
  auto error = [](std::string text) { return Reply::json(Json{{"status", false}, {"error", std::move(text)}}, 500); };
  // Decoded on the loop, so bounded: a body of kMaxArpDevices devices is far below the limit.
  if (body.size() > kMaxArpBodyBytes)
    co_return error("Invalid request payload: the body is larger than " + std::to_string(kMaxArpBodyBytes) + " bytes");
  Json json;
  try {
    // Parsed apart from the payload below, so that malformed JSON and a wrong shape get different
    // messages.
    json = parseJsonText(body);
  } catch (const std::exception& e) {
    co_return error(std::string("Invalid request payload: ") + e.what());
  }
  ArpRequestPayload payload;
  try {
    payload = ArpRequestPayload::fromJson(json);
  } catch (const std::exception& e) {
    co_return error(std::string("An internal server error occurred: ") + e.what());
  }
  auto groups = ResolveConflict::getGroupedDeviceList(payload.deviceList);
  // An empty deviceList gives no groups, and front() on the next line needs at least one.
  if (groups.empty()) co_return error("An internal server error occurred: Exception: [no keys is available]");
  const ARPDevice device = groups.front().second.front();
  if (action == ArpRouteAction::read) {
    // Reading uses just the interface address and changes nothing, so it returns before the guard
    // is consulted.
    auto rows = co_await ResolveConflict::getArpResponse(device.interfaceIP);
    if (!rows.isSuccess()) co_return error(rows.failure().toString());
    Json list = Json::array();
    for (const auto& r : rows.value()) list.push_back(r.toJson());
    co_return Reply::json(Json{{"status", true}, {"arp_list", list}});
  }
  // A row is added or removed only where identification would add one: on the interface's subnet,
  // never for this host or its gateway, and a row only for a unicast MAC.
  auto readGuard = [name = device.interfaceName] { return readNeighbourGuard(name, kTableLimit); };
  auto guardRead = co_await runBlocking(std::move(readGuard));
  if (auto* f = std::get_if<NeighbourFailure>(&guardRead)) co_return error(fromPlatform(*f).toString());
  const auto& guard = std::get<NeighbourGuard>(guardRead);
  // An addition is checked with its MAC, a deletion by address alone, as deleteMacInArpTableNetsh
  // takes no MAC.
  auto problem = action == ArpRouteAction::add
                     ? neighbourRowProblem(guard, device.interfaceName, device.ipAddress, device.mac)
                     : neighbourAddressProblem(guard, device.interfaceName, device.ipAddress);
  if (problem) co_return error("Invalid parameter: " + *problem);
  // A starting value only; both branches below overwrite it.
  ArpResult<std::string> done = ArpCommandException{};
  if (action == ArpRouteAction::add)
    done = co_await ResolveConflict::addMacInArpTableNetsh(device.interfaceName, device.ipAddress, device.mac);
  else
    done = co_await ResolveConflict::deleteMacInArpTableNetsh(device.interfaceName, device.ipAddress);
  if (!done.isSuccess()) co_return error(done.failure().toString());
  // "arp_list" holds the confirmation text here, whereas a read answers with a list of rows under
  // the same key.
  co_return Reply::json(Json{{"status", true}, {"arp_list", done.value()}});
}

}  // namespace cvm
