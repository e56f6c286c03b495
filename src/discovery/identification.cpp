// Identifying one candidate: the ARP fix-up, the kAPI identity read, the configuration status and
// the ONVIF fallback; and the one-shot list, which identifies every camera that answers a probe.
#include <algorithm>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "discovery/device_discovery.hpp"
#include "onvif/onvif_configuration.hpp"
#include "platform/neighbour_guard.hpp"
#include "platform/neighbour_table.hpp"
#include "util/text_codec.hpp"
#include "util/time_limits.hpp"

// Once it has inlined Asio's allocation of a coroutine frame (optimised builds), GCC 12 warns of some
// frames here that their operator delete does not match their operator new, which is false. Off for
// this file only (it may share a unity batch), so that the warning still stands out elsewhere.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cvm {
namespace {

// codeOnly cuts this prefix off. It has to match the wording of a failed fetch exactly, or the
// comparison with "401" in getIndividualDeviceDetails fails and a refused login goes on to ONVIF.
constexpr std::string_view kReadFailed = "Failed to fetch data: ";

// The identity reads answer a refused status as the code alone ("401").
FetchResult codeOnly(FetchResult r) {
  // "Failed to fetch data: 401" becomes "401" and keeps its failure kind; an error with another
  // beginning, such as a time-out's "Error: ...", passes unchanged.
  if (r.isError() && r.error().starts_with(kReadFailed))
    return FetchResult(Failure{r.kind(), r.error().substr(kReadFailed.size())});
  return r;
}

// One GET with the login, within `limit` when one is given; a time-out is "Error: <text>".
Task<FetchResult> fetchWithin(CameraLogin login, std::string url, std::optional<std::chrono::milliseconds> limit) {
  auto exchange = kapi::fetchGet(std::move(login), std::move(url));
  // Without a limit the wait lasts as long as the exchange itself. getCameraDetails reads that
  // way, while getConfigStatus gives three seconds.
  if (!limit) co_return co_await std::move(exchange);
  // Integer division keeps whole seconds: 3000 ms reads "3 seconds", and a limit below 1000 ms
  // would read "0 seconds".
  const std::string message = "The camera did not answer within " + std::to_string(limit->count() / 1000) + " seconds";
  try {
    co_return co_await withTimeLimit(std::move(exchange), *limit, message);
  } catch (const TimedOut& e) {
    // The time-out becomes an ordinary failed result, so callers need no handler of their own for
    // it. Other exceptions pass through.
    co_return FetchResult::failure(std::string("Error: ") + e.what(), FailureKind::timedOut);
  }
}

// A port from 1 to 65535 written in digits alone, otherwise nothing: "8080" gives 8080, while "",
// "+80", "0" and "70000" give none.
std::optional<int> portOf(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Cannot throw: at most five digits have passed the check above, and 99999 fits an int.
  int v = std::stoi(std::string(text));
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// Translates a kAPI key into the field name used in the identity object. An empty result means
// that the key is not wanted, and getCameraDetails drops it.
std::string identityKey(const std::string& key) {
  if (key == "System.FriendlyName") return "name";
  if (key == "System.ProductCode") return "productCode";
  if (key == "Network.MacAddress") return "mac";
  if (key == "System.ModelName") return "model";
  if (key == "System.Version.Firmware") return "firmwareVersion";
  if (key == "System.ConfigurationStatus") return "ConfigurationStatus";
  return {};
}

// A reply's "status" is true only as the boolean: the configuration-status reply carries the
// camera's own pairs too, and a line "status=..." is one of them.
bool statusIsTrue(const Json& reply) {
  // A body that did not parse is not an object either, so it counts as not true.
  if (!reply.is_object()) return false;
  auto it = reply.find("status");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// Throws when the field is absent or not a text. In getIndividualDeviceDetails that exception ends
// in the fallback camera.
std::string textAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw std::invalid_argument(std::string("Missing text ") + key);
  return it->get<std::string>();
}

}  // namespace

// Reads the identity at `url` and, once the reply has parsed and a MAC is known, saves the login
// through storeLogin. A refused or unreadable reply returns earlier, so a login that failed here
// is not stored.
Task<Result<Json>> DeviceDiscovery::getCameraDetails(std::string url, std::string ip, std::string password,
                                                     std::string userName, IdentityOptions options) {
  url = kapi::cameraUrl(url);  // an invalid URL fails the whole operation
  CameraLogin login{userName, password};
  const std::optional<std::chrono::milliseconds> noLimit;
  FetchResult r = co_await fetchWithin(std::move(login), url, noLimit);
  // Has to run before the error is returned, since callers look at the shortened text.
  r = codeOnly(std::move(r));
  if (r.isError()) co_return Result<Json>(r.fault());
  try {
    Json identity = Json::object();
    for (const auto& [key, value] : CommonUtils::parseStrictPairs(r.value())) {
      auto mapped = identityKey(key);
      // The configuration status is left out although it is mapped: getConfigStatus asks for it in
      // a request of its own.
      if (!mapped.empty() && mapped != "ConfigurationStatus") identity[mapped] = value;
    }
    // The caller's MAC wins over the one in the reply, and an empty one counts as absent. The
    // record is therefore filed under the MAC the caller knows the camera by.
    std::optional<std::string> mac = options.mac && !options.mac->empty() ? options.mac : std::nullopt;
    if (!mac && identity.contains("mac")) mac = identity["mac"].get<std::string>();
    if (!mac) throw CustomError("mac address is null");
    std::optional<int> httpPort, httpsPort;
    // Protocol 0 is HTTP. The second test asks whether a protocol is present, not its value, so 1
    // and 2 both fill the HTTPS port: "BOTH" with port 8443 arrives as protocol 2 and gives
    // httpsPort 8443 and no httpPort. Without a protocol neither port is set.
    if (options.protocol == 0) httpPort = options.port;
    else if (options.protocol) httpsPort = options.port;
    co_await storeLogin(*mac, ip, userName, password, options.protocol, httpPort, httpsPort);
    identity["hostName"] = ip;
    identity["interfaceIP"] = "";
    co_return identity;
  } catch (const std::exception& e) {
    // Unparsable pairs, a missing MAC and an exception while storing all end here as one failure
    // kind.
    co_return Result<Json>::failure("Invalid data format: " + failureText(e), FailureKind::unreadableReply);
  }
}

// Creates the record for a MAC that has none; otherwise sends an update carrying just the login,
// address, protocol and ports.
Task<void> DeviceDiscovery::storeLogin(std::string mac, std::string ip, std::string userName, std::string password,
                                        std::optional<int> protocol, std::optional<int> httpPort,
                                        std::optional<int> httpsPort) {
  if (!co_await PreferenceHelper::getCameraAuthorization(mac)) {
    auto fresh = std::make_shared<CameraAuthorization>(ip, mac, password, userName, protocol, httpPort, httpsPort);
    fresh->cameraType = "kAPI";
    co_await PreferenceHelper::saveCameraAuthorization(fresh);
    co_return;
  }
  CameraSettingUpdate u;
  u.username = userName;
  u.password = password;
  u.ipAddress = ip;
  u.httpHttps = protocol;
  u.httpPort = httpPort;
  u.httpsPort = httpsPort;
  co_await PreferenceHelper::saveCameraSetting(mac, u);
}

// Answers the camera's pairs with "status" true, or an error reply. Callers judge the body's text
// as well as its JSON, so a change of its wording affects both identification paths.
Task<Reply> DeviceDiscovery::getConfigStatus(std::string ip, std::string userName, std::string password, std::string mac) {
  const auto query = kapi::KapiQuery::read("System.ConfigurationStatus");
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  // The login goes to an IP literal only, the stored address as much as the one passed in.
  if (!kapi::isIpLiteral(record ? record->ip.value_or("") : ip))
    co_return CommonUtils::parseErrorHandling("Error: Invalid parameter");
  // A record supplies the URL, but the login stays the one passed in. Without a record the read
  // goes over HTTPS on the default port.
  const std::string url = record ? kapi::urlB2(*record, query) : "https://" + urlHost(ip) + "/kAPI/" + query.text();
  CameraLogin login{userName, password};
  const std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(3);
  FetchResult r = co_await fetchWithin(std::move(login), url, limit);
  if (r.isError()) co_return CommonUtils::parseErrorHandling(r.error());
  try {
    auto pairs = CommonUtils::parseStrictPairs(r.value());
    for (const auto& [k, v] : pairs)
      if (k == "System.ConfigurationStatus" && v == "0") {
        // A status of "0" gives the stored record an empty security profile, and the save
        // completes before the reply is built.
        CameraSettingUpdate u;
        u.securityProfile = std::optional<std::string>{};
        co_await PreferenceHelper::saveCameraSetting(mac, u);
      }
    // The camera's pairs are copied in afterwards, so a pair named "status" replaces this boolean
    // with a text and statusIsTrue then answers false.
    Json out{{"status", true}};
    for (const auto& [k, v] : pairs) out[k] = v;
    co_return Reply::json(out);
  } catch (const std::exception& e) {
    co_return CommonUtils::handleCatchErrors(e);
  }
}

// Brings the host's ARP table in line with where the camera is now: rows that hold its MAC at
// other addresses are deleted, and a row for the current address is added when it is missing and
// confirmed. It reports nothing back; without a change the cached rows stay as they were.
Task<void> DeviceDiscovery::resolveUnknownCamera(std::string interfaceIp, std::string interfaceName, std::string mac,
                                                 std::string cameraIp) {
  auto& map = arpMapList();
  // Searches anew at each use instead of keeping an iterator, because refresh can append to the
  // list and the list is shared across waits.
  auto entryOf = [&map](const std::string& a) {
    return std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == a; });
  };
  // This coroutine works through the closure's references, so the closure has to outlive it. It
  // does, as each call is awaited inside this function.
  auto refresh = [&]() -> Task<void> {
    auto rows = co_await ResolveConflict::getArpResponse(interfaceIp);
    // A failed read leaves the cached rows in place.
    if (!rows.isSuccess()) co_return;
    auto it = entryOf(interfaceIp);
    if (it == map.end()) map.emplace_back(interfaceIp, rows.value());
    else it->second = rows.value();
  };
  if (entryOf(interfaceIp) == map.end()) co_await refresh();
  // A copy, so that later changes to the shared list do not disturb the loops below.
  std::vector<ArpEntry> rows;
  if (auto it = entryOf(interfaceIp); it != map.end()) rows = it->second;
  // The comparisons are plain text, so "AA:BB:CC:00:11:22" must first become "aa-bb-cc-00-11-22",
  // the form of the table rows.
  const std::string tableMac = ResolveConflict::convertMacFormat(mac);
  bool present = false, changed = false;
  std::vector<std::string> stale;  // other addresses of the camera's MAC
  for (const auto& e : rows) {
    // If the MAC sits at address A while the camera is now at B, A becomes stale and `present`
    // stays false; a row at B alone sets `present` and leaves nothing stale.
    present = present || (e.mac == tableMac && e.ip == cameraIp);
    if (e.mac == tableMac && e.ip != cameraIp) stale.push_back(e.ip);
  }
  // A static row only for a MAC that the camera itself reported at that address (probe replies are
  // unauthenticated, so that alone proves little), and only when the link agrees below.
  const bool add = !present && reportedByCamera(cameraIp, mac);
  if (stale.empty() && !add) co_return;
  // The rows of this host's own addresses and its gateways are never touched, and no row off the
  // interface's subnet: without knowing which those are, nothing changes.
  auto readGuard = [name = interfaceName] { return readNeighbourGuard(name, std::chrono::seconds(5)); };
  auto guardRead = co_await runBlocking(std::move(readGuard));
  const auto* guard = std::get_if<NeighbourGuard>(&guardRead);
  if (!guard) co_return;
  for (const auto& ip : stale) {
    // A row the guard objects to is skipped, and the remaining stale rows are still handled.
    if (neighbourAddressProblem(*guard, interfaceName, ip)) continue;
    auto done = co_await ResolveConflict::deleteMacInArpTableNetsh(interfaceName, ip);
    changed = changed || done.isSuccess();
  }
  if (add && !neighbourRowProblem(*guard, interfaceName, cameraIp, tableMac)) {
    // The link agrees when an ARP probe of the address is answered from that MAC.
    ConflictNetwork link;
    const ArpProbeTiming timing;
    auto claim = co_await link.probe(interfaceName, cameraIp, timing);
    // No answer leaves the optional empty, which does not equal the MAC, so silence and a foreign
    // MAC both prevent the new row.
    const bool confirmed = claim.isSuccess() && claim.value() == tableMac;
    if (confirmed) {
      auto done = co_await ResolveConflict::addMacInArpTableNetsh(interfaceName, cameraIp, tableMac);
      changed = changed || done.isSuccess();
    }
  }
  // The cache would otherwise keep the rows from before the change and mislead the next call.
  if (changed) co_await refresh();
}

// Identifies one camera from the request, by kAPI first and ONVIF second. Failures inside the try
// block are answered with a camera whose status tells the outcome; the parameters are read before
// it, so an exception from them reaches the caller.
Task<Camera> DeviceDiscovery::getIndividualDeviceDetails(const Request& request) {
  const std::string url = request.require("url"), ip = request.require("ipAddress"),
                    userNameIn = request.require("userName"), passwordIn = request.require("password"),
                    mac = request.require("mac"), hardware = request.require("hardware"),
                    deviceName = request.require("deviceName"), interfaceIp = request.require("interfaceIP"),
                    protocolText = request.require("selectedProtocol"), httpPortText = request.require("httpPort"),
                    httpsPortText = request.require("httpsPort"), interfaceName = request.require("interfaceName");
  Camera fallback;
  fallback.name = deviceName;
  fallback.productCode = hardware;
  fallback.hostName = ip;
  fallback.mac = mac;
  fallback.interfaceIP = interfaceIp;
  fallback.camera_status = "UnKnown";
  try {
    // Comes before the reads, so that they already use the corrected ARP row.
    co_await resolveUnknownCamera(interfaceIp, interfaceName, mac, ip);
    // The camera's address carries a login (perhaps the stored one): an IP literal only.
    if (!kapi::isIpLiteral(ip)) co_return fallback;
    std::string userName = userNameIn, password = passwordIn;
    auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
    std::string readUrl;
    IdentityOptions options;
    options.mac = mac;
    // Picks URL and login in four steps: a chosen protocol with its port, a complete url and login
    // from the request, the stored record, and last the request's url as it stands.
    if (!protocolText.empty()) {
      std::string scheme;
      std::optional<int> port;
      // "BOTH" is read over HTTPS and with the HTTPS port; only the stored protocol number, 2
      // instead of 1, differs.
      if (protocolText == "BOTH" || protocolText == "HTTPS") {
        scheme = "https";
        port = portOf(httpsPortText);
        options.protocol = protocolText == "BOTH" ? 2 : 1;
      } else if (protocolText == "HTTP") {
        scheme = "http";
        port = portOf(httpPortText);
        options.protocol = 0;
      }
      // Covers an unusable port and also an unknown protocol text, which leaves `port` unset.
      if (!port) co_return fallback;
      // One missing part is enough to take user name and password together from the record, so the
      // two are not mixed from different sources.
      if ((url.empty() || userName.empty() || password.empty()) && record) {
        userName = record->userName;
        password = record->password;
      }
      options.port = port;
      readUrl = scheme + "://" + urlHost(ip) + ":" + std::to_string(*port) + kIdentityPath;
    } else if (!url.empty() && !userName.empty() && !password.empty()) {
      // No protocol was chosen, so `options` carries neither protocol nor port to storeLogin.
      readUrl = "https://" + urlHost(ip) + kIdentityPath;
    } else if (record) {
      readUrl = kapi::urlB2(*record, identityQuery());
      userName = record->userName;
      password = record->password;
    } else {
      readUrl = kapi::cameraUrlWithIpHost(url);
    }
    Result<Json> identity = co_await getCameraDetails(readUrl, ip, password, userName, options);
    if (identity.isSuccess()) {
      const Json& i = identity.value();
      // The MAC stands in for a missing hardware text. This runs before the check below, hence its
      // own test for "mac".
      std::string productCode = hardware.empty() ? (i.contains("mac") ? i["mac"].get<std::string>() : "") : hardware;
      if (!i.contains("mac")) co_return fallback;
      const std::string cameraMac = i["mac"].get<std::string>();
      Reply status = co_await getConfigStatus(ip, userName, password, cameraMac);
      // Read again because getCameraDetails may have just created or updated the record.
      auto stored = co_await PreferenceHelper::getCameraAuthorization(cameraMac);
      Camera c;
      c.hostName = ip;
      // The answer keeps the request's MAC, although status and group were looked up under the one
      // the camera reported.
      c.mac = mac;
      c.interfaceIP = interfaceIp;
      c.productCode = productCode;
      c.group = stored ? stored->grouping : std::nullopt;
      c.cameraType = CameraType::kAPI;
      Json l = Json::parse(status.body, nullptr, false);
      const bool ok = statusIsTrue(l);
      const bool fromCamera = status.body.find("400") != std::string::npos || ok;
      if (fromCamera) {
        c.name = textAt(i, "name");
        c.model = textAt(i, "model");
        c.firmwareVersion = textAt(i, "firmwareVersion");
        c.camera_status = "Normal";
        // The first test guards the second: an error body has no configuration status, and textAt
        // would throw on it.
        if (status.body.find("400") == std::string::npos && textAt(l, "System.ConfigurationStatus") != "1")
          c.camera_status = "UnConfigured";
      } else {
        c.name = deviceName;
        // The identity was read but the status was not, so the camera counts as "Normal" under the
        // request's name, without model or firmware.
        c.camera_status = "Normal";
      }
      co_return c;
    }
    // A refused login is final here; ONVIF is tried only after other failures.
    if (identity.error() == "401") {
      Camera c = fallback;
      c.camera_status = "UnAuthorized";
      co_return c;
    }
    const std::optional<std::string> emptyGroup = std::string();
    Result<Camera> onvif = co_await OnvifConfiguration::identify(ip, userName, password, emptyGroup);
    co_return onvif.isSuccess() ? onvif.value() : fallback;
  } catch (const std::exception&) {
    co_return fallback;
  }
}

// Probes once, identifies the matches one after another and lists each MAC once. The waits add up,
// so the duration grows with the number of cameras.
Task<Reply> DeviceDiscovery::getDeviceDiscovery(std::string userName, std::string password, std::string iplist) {
  // probe takes no addresses of its own, so the selection has to come first.
  selectAddresses(iplist);
  OnvifDevices devices = co_await probe();
  std::vector<Camera> cameras;
  for (const auto& [local, matches] : devices) {
    for (const auto& m : matches) {
      // A match that names no address or no MAC cannot be identified; it is left out.
      auto host = matchHost(m);
      if (!host) continue;
      auto mac = wsd::macFromEndpoint(m.endpointAddress, true);
      if (!mac) continue;
      noteReported(*host, *mac);
      auto record = co_await PreferenceHelper::getCameraAuthorization(*mac);
      std::string url = "https://" + urlHost(*host) + kIdentityPath;
      std::string user = userName, pass = password;
      if (record) {
        // A stored login replaces the one passed in, which serves only cameras without a record.
        user = record->userName;
        pass = record->password;
        url = record->builderUrl(*host, kIdentityPath);
      }
      IdentityOptions options;
      options.mac = *mac;
      Result<Json> identity = co_await getCameraDetails(url, *host, pass, user, options);
      Camera c;
      c.hostName = *host;
      c.mac = *mac;
      c.interfaceIP = local;
      c.productCode = m.hardware.value_or("");
      c.cameraType = CameraType::kAPI;
      const std::string matchName = m.deviceName.value_or("");
      if (identity.isError() || !identity.value().contains("mac")) {
        c.name = matchName;
        // A camera that could not be identified is still listed, under the name from its probe
        // match.
        c.camera_status = identity.isError() && identity.error().find("401") != std::string::npos ? "UnAuthorized" : "UnKnown";
        cameras.push_back(std::move(c));
        continue;
      }
      const Json& i = identity.value();
      const std::string cameraMac = textAt(i, "mac");
      Reply status = co_await getConfigStatus(*host, user, pass, cameraMac);
      Json t = Json::parse(status.body, nullptr, false);
      const bool ok = statusIsTrue(t);
      // Tested before `ok`, because such a body has no configuration status to read.
      if (status.body.find("400") != std::string::npos) {
        c.name = textAt(i, "name"), c.model = textAt(i, "model"), c.firmwareVersion = textAt(i, "firmwareVersion");
        c.camera_status = "Normal";
      } else if (!ok) {
        c.name = matchName;
        // An unread status gives "UnConfigured" here, where getIndividualDeviceDetails answers
        // "Normal".
        c.camera_status = "UnConfigured";
      } else {
        c.name = textAt(i, "name"), c.model = textAt(i, "model"), c.firmwareVersion = textAt(i, "firmwareVersion");
        c.camera_status = textAt(t, "System.ConfigurationStatus") == "1" ? "Normal" : "UnConfigured";
        auto stored = co_await PreferenceHelper::getCameraAuthorization(cameraMac);
        c.group = stored ? stored->grouping : std::nullopt;
      }
      cameras.push_back(std::move(c));
    }
  }
  Json list = Json::array();
  std::vector<std::string> seen;
  for (const auto& c : cameras) {
    // The first entry for a MAC wins, so a camera that answers on two interfaces appears once,
    // with the interface handled first.
    if (std::find(seen.begin(), seen.end(), c.mac) != seen.end()) continue;
    seen.push_back(c.mac);
    list.push_back(c.toJson());
  }
  co_return Reply::json(Json{{"status", true}, {"cameras", list}});
}

}  // namespace cvm

#pragma GCC diagnostic pop
