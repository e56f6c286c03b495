/*
 * Carries out camera operations for the rest of the program: it obtains a connection, calls the
 * ONVIF services through it and shapes the results into JSON or replies. Most operations go
 * through connect(), which shares a single cached connection and replaces it when a different
 * login is asked for. Identification and conflict resolution open connections of their own and
 * leave the cache alone. Operations that return Json let exceptions reach the caller, while
 * several that return a Reply or Result turn them into a failure answer, with onvifFailure()
 * sorting exceptions into kinds.
 */
#include "onvif/onvif_configuration.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "core/camera/http_transport.hpp"
#include "core/routes/json_body.hpp"
#include "core/settings/preference_helper.hpp"
#include "util/text_codec.hpp"
#include "util/time_limits.hpp"
#include "onvif/devicemanagement_ext.hpp"
#include "onvif/imaging_ext.hpp"
#include "onvif/onvif_log.hpp"
#include "platform/paths.hpp"

// Once it has inlined Asio's allocation of a coroutine frame (optimised builds), GCC 12 warns of some
// frames here that their operator delete does not match their operator new, which is false. Off for
// this file only (it may share a unity batch), so that the warning still stands out elsewhere.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cvm {

using namespace onvif;
using U = OnvifUtil;
using namespace std::chrono_literals;

namespace {

// Limits on setting up a connection, clock and service lookup included: two minutes for ordinary
// operations, 40 seconds for identification. Requests made after that are bounded by the
// transport's own limits.
constexpr auto kConnectLimit = std::chrono::milliseconds(120'000);
constexpr auto kIdentifyLimit = std::chrono::milliseconds(40'000);

// One slot for the whole process, so only the connection of the last login used is kept. It is
// handed out by reference because callers replace or reset it in place.
OnvifConfiguration::Connection& slot() {
  static OnvifConfiguration::Connection cached;
  return cached;
}

// The address of an ONVIF camera from a request, kept as given: its device service must be on an IP
// literal without user information, so that a request cannot choose which host receives a camera's
// stored login.
std::string onvifAddress(const std::string& address) {
  // Only the check's outcome is used; the text returned is the caller's own. The cached login is
  // compared by that text, so two spellings of one address count as different logins.
  if (kapi::onvifDeviceServiceUrl(address)) return address;
  throw CustomError("Invalid parameter");
}

Json orNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The ten keys of the first profile, null where the camera gives nothing.
Json profileKeys(const MediaProfile& p) {
  const Json& src = p.videoSourceConfiguration;
  const Json& enc = p.videoEncoderConfiguration;
  // Follows the keys one level at a time and gives nullptr at the first one that is absent. For
  // RateControl then BitrateLimit on a map without RateControl, the second step returns nullptr
  // and the key in the output stays null. The pointer refers into the profile, so nothing is
  // copied on the way.
  auto at = [](const Json& map, std::initializer_list<const char*> path) -> const Json* {
    const Json* node = map.is_null() ? nullptr : &map;
    for (const char* key : path) {
      if (!node) return nullptr;
      node = U::child(*node, key);
    }
    return node;
  };
  Json out;
  out["videoSourceConfiguration.token"] = orNull(U::nullableStringMappedFromXml(at(src, {"SourceToken"})));
  const Json* token = at(enc, {"@token"});
  // An attribute is taken over as it stands, without the text mapping that the element values go
  // through.
  out["videoEncoderConfiguration.token"] = token ? *token : Json(nullptr);
  out["videoEncoderConfiguration.rateControl.bitrateLimit"] =
      orNull(U::nullableIntMappedFromXml(at(enc, {"RateControl", "BitrateLimit"})));
  out["videoEncoderConfiguration.rateControl.encodingInterval"] =
      orNull(U::nullableIntMappedFromXml(at(enc, {"RateControl", "EncodingInterval"})));
  out["videoEncoderConfiguration.rateControl.frameRateLimit"] =
      orNull(U::nullableIntMappedFromXml(at(enc, {"RateControl", "FrameRateLimit"})));
  out["videoEncoderConfiguration.resolution.width"] =
      orNull(U::nullableIntMappedFromXml(at(enc, {"Resolution", "Width"})));
  out["videoEncoderConfiguration.resolution.height"] =
      orNull(U::nullableIntMappedFromXml(at(enc, {"Resolution", "Height"})));
  out["videoEncoderConfiguration.quality"] = orNull(U::nullableDoubleMappedFromXml(at(enc, {"Quality"})));
  out["videoEncoderConfiguration.name"] = orNull(U::nullableStringMappedFromXml(at(enc, {"Name"})));
  out["videoEncoderConfiguration.h264.govLength"] =
      orNull(U::nullableIntMappedFromXml(at(enc, {"H264", "GovLength"})));
  return out;
}

// Never returns an empty list, which is why callers may use front() without a check of their own.
Task<std::vector<MediaProfile>> media1Profiles(const OnvifConnection& c) {
  if (!c.mediaService()) throw OnvifError("No media service 1.0");
  auto profiles = co_await c.getProfiles(MediaVersion::v1);
  if (profiles.empty()) throw OnvifError("No media profile");
  co_return profiles;
}

// The source token of the first profile that has a video source configuration.
Task<std::string> videoSourceToken(const OnvifConnection& c) {
  auto profiles = co_await media1Profiles(c);
  for (const auto& p : profiles) {
    // Profiles without a video source are passed over, but the first one that has a source decides
    // the outcome: if its token is missing, that is an error and later profiles are not tried.
    if (p.videoSourceConfiguration.is_null()) continue;
    auto token = U::nullableStringMappedFromXml(U::child(p.videoSourceConfiguration, "SourceToken"));
    if (!token) throw OnvifError("No video source token");
    // Checked here so that the imaging operations, which all start by asking for this token, fail
    // with a clear text before they use the imaging service.
    if (!c.imagingService()) throw OnvifError("No imaging service");
    co_return *token;
  }
  throw OnvifError("No profile with a video source");
}

DnsInformation manualDns(std::optional<bool> dhcp, std::string address) {
  DnsInformation dns;
  dns.fromDHCP = dhcp;
  dns.dnsManual.push_back(DnsEntry{"IPv4", std::move(address)});
  return dns;
}

// Builds the nested structure for one IPv4 interface. The address is placed in the manual part
// whatever the DHCP flag says, and values that are not given stay empty for the request builder.
NetworkInterfaces interfaceUpdate(std::optional<std::string> token, std::optional<std::string> address,
                                  std::optional<long long> prefixLength, std::optional<bool> dhcp) {
  NetworkInterfaces ni;
  ni.token = std::move(token);
  Config config;
  config.manual = IPAddress{std::move(address), prefixLength};
  config.dhcp = dhcp;
  ni.ipv4 = IPv4{config};
  return ni;
}

}  // namespace

std::string toString(SystemMaintenanceType t) {
  switch (t) {
    case SystemMaintenanceType::soft: return "SystemMaintenanceType.soft";
    case SystemMaintenanceType::hard: return "SystemMaintenanceType.hard";
    case SystemMaintenanceType::reboot: return "SystemMaintenanceType.reboot";
  }
  // Reached only for a value outside the enum; the switch covers its three members.
  return {};
}

std::optional<SystemMaintenanceType> SystemMaintenanceTypeExtension::toSystemMaintenanceType(std::string_view word) {
  std::string w(word);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "soft") return SystemMaintenanceType::soft;
  if (w == "hard") return SystemMaintenanceType::hard;
  if (w == "reboot") return SystemMaintenanceType::reboot;
  return std::nullopt;
}

// Sorts an exception by its type, with cameraError for whatever matches none of the tests. The
// first match wins, so a more specific type has to be tested before a type it derives from. The
// text is passed on unchanged.
Failure onvifFailure(const std::exception& e) {
  FailureKind kind = FailureKind::cameraError;
  if (dynamic_cast<const OnvifNotAuthorized*>(&e)) kind = FailureKind::loginRefused;
  else if (dynamic_cast<const TimedOut*>(&e)) kind = FailureKind::timedOut;
  else if (dynamic_cast<const CustomError*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
           dynamic_cast<const InvalidParameter*>(&e))
    kind = FailureKind::badInput;
  else if (dynamic_cast<const MapTypeError*>(&e)) kind = FailureKind::unreadableReply;
  return Failure{kind, e.what()};
}

// Drops only the cache's share. An operation already under way holds its own shared pointer, so
// its connection stays alive until it finishes.
void OnvifConfiguration::clearCachedConnection() { slot().reset(); }
OnvifConfiguration::Connection OnvifConfiguration::cachedConnection() { return slot(); }

std::string OnvifConfiguration::_userProfilePath() { return (paths::dataDir() / "onvif_log").string(); }

// Reads the time part of a duration in whole hours, minutes and seconds: "PT1M30S" gives 60 + 30 =
// 90 seconds, and "PT" alone gives 0. Days, fractions and other letters yield nullopt, so the
// caller can tell an unreadable text from a zero delay.
std::optional<std::chrono::seconds> OnvifConfiguration::_parseIso8601Duration(std::string_view text) {
  if (!text.starts_with("PT")) return std::nullopt;
  text.remove_prefix(2);
  long long total = 0;
  const std::pair<char, long long> units[] = {{'H', 3600}, {'M', 60}, {'S', 1}};
  std::size_t next = 0;  // units must come in order, each at most once
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Rejects a unit without a number, a number without a unit, and more than nine digits. With
    // that bound, the largest term is 999,999,999 times 3,600, about 3.6 trillion, which fits in
    // long long.
    if (digits == 0 || digits == text.size() || digits > 9) return std::nullopt;
    char unit = text[digits];
    while (next < 3 && units[next].first != unit) ++next;
    // The search for the unit starts at next and only moves forward. In "PT5S1M" the S uses up the
    // last entry, so M finds none left and the text is refused.
    if (next == 3) return std::nullopt;
    long long n = 0;
    std::from_chars(text.data(), text.data() + digits, n);
    total += n * units[next].second;
    ++next;
    // Removes the digits together with their unit letter, so the loop always gets shorter and
    // ends.
    text.remove_prefix(digits + 1);
  }
  return std::chrono::seconds(total);
}

// Always opens a new connection and leaves the cached one untouched; storing it is up to the
// caller. The address is checked before any traffic, and the limit covers the whole start-up
// exchange.
Task<OnvifConfiguration::Connection> OnvifConfiguration::openConnection(std::string address, std::string userName,
                                                                        std::string password,
                                                                        std::chrono::milliseconds limit) {
  OnvifLog::setPrinter(std::make_shared<FileSavingPrettyPrinter>(true, _userProfilePath()));
  // Named values, never braced temporaries, inside co_await expressions: GCC 12 destroys those twice.
  OnvifLogin login{onvifAddress(address), std::move(userName), std::move(password)};
  Task<Connection> connecting = OnvifConnection::connect(std::move(login));
  Connection conn = co_await withTimeLimit(std::move(connecting), limit, "Connection timed out");
  co_return conn;
}

Task<OnvifConfiguration::Connection> OnvifConfiguration::onvifConnect(std::string ipAddress, std::string userName,
                                                                      std::string password) {
  OnvifLogin login{onvifAddress(ipAddress), std::move(userName), std::move(password)};
  // Address, user name and password must all match, so a changed password never reuses a
  // connection made with the old one. The shared pointer is copied, which keeps the connection
  // alive even if the slot is replaced during the operation.
  if (auto cached = slot(); cached && cached->login() == login) co_return cached;
  auto conn = co_await openConnection(login.address, login.userName, login.password, kConnectLimit);
  // Stored only after the connection succeeded, so a failed attempt leaves the former one in
  // place.
  slot() = conn;
  co_return conn;
}

Task<OnvifConfiguration::Connection> OnvifConfiguration::onvifConnectWithPreference(std::string mac,
                                                                                    std::string ipAddress) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  // A CustomError, which onvifFailure() counts as bad input and not as a fault of the camera.
  if (!record) throw CustomError("Preference not having data for the mac");
  co_return co_await onvifConnect(std::move(ipAddress), record->userName, record->password);
}

// Not a coroutine itself: it passes the task on. That works with a reference parameter because
// onvifConnect() takes its strings by value, so they are copied before this call returns.
Task<OnvifConfiguration::Connection> OnvifConfiguration::connect(const CameraTarget& camera) {
  return onvifConnect(camera.ip(), camera.login().userName, camera.login().password);
}

// ---- Reboot and factory default ----

Task<Json> OnvifConfiguration::setSystemFactoryDefault(CameraTarget camera) {
  auto c = co_await connect(camera);
  co_await DevicemanagementExt::setSystemFactoryDefault(*c, FactoryResetType::Soft);
  co_return Json::object();
}

Task<Json> OnvifConfiguration::systemMaintenance(CameraTarget camera, std::string type) {
  auto c = co_await connect(camera);
  auto kind = SystemMaintenanceTypeExtension::toSystemMaintenanceType(type);
  // An unknown word is reported only after the connection is made, but before any maintenance
  // operation is sent.
  if (!kind) throw CustomError("Type is not found");
  switch (*kind) {
    case SystemMaintenanceType::soft:
      co_await DevicemanagementExt::setSystemFactoryDefault(*c, FactoryResetType::Soft);
      break;
    case SystemMaintenanceType::hard:
      co_await DevicemanagementExt::setSystemFactoryDefault(*c, FactoryResetType::Hard);
      break;
    case SystemMaintenanceType::reboot:
      co_await c->systemReboot();
      break;
  }
  // The caller gets its answer 20 seconds after the camera accepted the operation, which gives the
  // camera time to go down and start again. All three kinds wait, and a failed operation skips the
  // wait because it throws first.
  co_await sleepFor(20s);
  co_return Json::object();
}

Task<Json> OnvifConfiguration::systemReboot(CameraTarget camera) {
  auto c = co_await connect(camera);
  std::string message = co_await c->systemReboot();
  co_return Json{{"message", message}};
}

// ---- Network settings ----

Task<Json> OnvifConfiguration::setDns(CameraTarget camera) {
  auto c = co_await connect(camera);
  DnsInformation dns = manualDns(false, "10.0.0.2");
  co_await DevicemanagementExt::setDNS(*c, std::move(dns));
  co_return Json::object();
}

Task<Json> OnvifConfiguration::setNetworkDefaultGateway(CameraTarget camera) {
  co_await connect(camera);
  co_return Json::object();
}

Task<Json> OnvifConfiguration::setNetworkInterfaces(CameraTarget camera) {
  return setNetworkDefaultGateway(std::move(camera));
}

Task<Json> OnvifConfiguration::getNetworkInterfaces(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto ni = co_await DevicemanagementExt::getNetworkInterfaces(*c);
  // The configuration must exist to be read below, but its DHCP flag may still be unknown and is
  // then answered as null.
  if (!ni.ipv4 || !ni.ipv4->config) throw CustomError("dhcp is null");
  // The address is the one the request named, not one read from the interface reply.
  co_return Json{{"ipAddress", camera.ip()},
                 {"dhcp", orNull(ni.ipv4->config->dhcp)},
                 {"macAddress", ni.info ? orNull(ni.info->hwAddress) : Json(nullptr)}};
}

Task<Json> OnvifConfiguration::getNetworkDefaultGateway(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto gw = co_await DevicemanagementExt::getNetworkDefaultGateway(*c);
  co_return Json{{"ipv4Address", orNull(gw.ipv4Address)}};
}

Task<Json> OnvifConfiguration::getDns(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto dns = co_await c->getDNS();
  // Guards the front() below, which is undefined on an empty list.
  if (dns.dnsManual.empty()) throw CustomError("No manual DNS entry");
  co_return Json{{"ipv4Address", orNull(dns.dnsManual.front().ipv4Address)}};
}

Task<Json> OnvifConfiguration::getNetworkDetail(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto dns = co_await c->getDNS();
  auto gw = co_await DevicemanagementExt::getNetworkDefaultGateway(*c);
  auto ni = co_await DevicemanagementExt::getNetworkInterfaces(*c);
  // Stricter than getNetworkInterfaces(): here the flag itself must be known, because it selects
  // which address and which DNS list are reported.
  if (!ni.ipv4 || !ni.ipv4->config || !ni.ipv4->config->dhcp) throw CustomError("dhcp is null");
  const Config& config = *ni.ipv4->config;
  bool dhcp = *config.dhcp;
  // Address and DNS entries are taken from the same side. With DHCP on, both come from the values
  // the camera was assigned; with it off, both are the manual settings, even if the other side
  // also holds data.
  const auto& address = dhcp ? config.fromDHCP : config.manual;
  const auto& entries = dhcp ? dns.dnsFromDHCP : dns.dnsManual;
  // Missing values are answered as null, except the DNS address, which becomes an empty string
  // when there is no entry or the entry has no IPv4 address.
  co_return Json{{"token", orNull(ni.token)},
                 {"dhcp", dhcp},
                 {"ipAddress", address ? orNull(address->address) : Json(nullptr)},
                 {"prefixLength", address ? orNull(address->prefixLength) : Json(nullptr)},
                 {"networkGateway", orNull(gw.ipv4Address)},
                 {"dnsAddress", entries.empty() ? "" : entries.front().ipv4Address.value_or("")}};
}

Task<Json> OnvifConfiguration::updateNetworkDetail(CameraTarget camera, std::string body) {
  // The body is read and its four required fields are checked before connecting, so an incomplete
  // request changes nothing on the camera.
  const Json json = co_await parseJsonBodyObject(body);
  const JsonFields b(json);
  auto token = required(b.text("token"), "token");
  auto dhcp = required(b.flag("dhcp"), "dhcp");
  auto address = required(b.text("ipAddress"), "ipAddress");
  auto prefix = required(b.integer("prefixLength"), "prefixLength");
  // Gateway and DNS are optional, and each one that is left out sends no request, so the camera
  // keeps its present setting.
  auto gateway = b.text("networkGateway");
  auto dnsAddress = b.text("dns");

  auto c = co_await connect(camera);
  NetworkInterfaces update = interfaceUpdate(token, address, prefix, dhcp);
  auto r = co_await DevicemanagementExt::setNetworkInterfaces(*c, std::move(update));
  if (gateway) {
    NetworkGateway gw{gateway};
    co_await DevicemanagementExt::setNetworkDefaultGateway(*c, std::move(gw));
  }
  if (dnsAddress) {
    DnsInformation dns = manualDns(dhcp, *dnsAddress);
    co_await DevicemanagementExt::setDNS(*c, std::move(dns));
  }
  // The flag is from the interface update alone; the camera is not rebooted here, so the caller
  // has to act on it.
  co_return Json{{"rebootNeeded", orNull(r.rebootNeeded)}};
}

// For callers that do not know the interface token: it is read from the camera first. In contrast
// to updateNetworkDetail(), every field is optional, and a reboot the camera asks for is carried
// out at once.
Task<Reply> OnvifConfiguration::updateNetworkWithOutToken(CameraTarget camera, std::string body) {
  auto c = co_await connect(camera);
  auto ni = co_await DevicemanagementExt::getNetworkInterfaces(*c);
  if (!ni.token) throw CustomError("network detail");
  const Json json = co_await parseJsonBodyObject(body);
  const JsonFields b(json);
  auto dhcp = b.flag("dhcp");
  auto address = b.text("ipAddress");
  auto prefix = b.integer("prefixLength");
  auto gateway = b.text("networkGateway");
  auto dnsAddress = b.text("dns");

  // Gateway and DNS are sent before the interface, because the connection may no longer reach the
  // camera once its address has changed.
  if (gateway) {
    NetworkGateway gw{gateway};
    co_await DevicemanagementExt::setNetworkDefaultGateway(*c, std::move(gw));
  }
  if (dnsAddress) {
    // Without a DHCP choice in the body, the DNS server is sent as a manual setting.
    DnsInformation dns = manualDns(dhcp.value_or(false), *dnsAddress);
    co_await DevicemanagementExt::setDNS(*c, std::move(dns));
  }
  // The interface is updated only when an address is given; a prefix or DHCP flag without one
  // sends no interface request.
  if (address) {
    NetworkInterfaces update = interfaceUpdate(ni.token, address, prefix, dhcp);
    auto r = co_await DevicemanagementExt::setNetworkInterfaces(*c, std::move(update));
    // A camera that leaves the flag out is treated as needing no reboot.
    if (r.rebootNeeded.value_or(false)) {
      // The reboot's own failure is answered as the reboot route answers it.
      std::optional<Reply> reply;
      // Either the try or the handler fills the reply, so it always holds a value when it is read
      // below. The wait stands after both because co_await is not allowed inside a handler.
      try {
        reply = successReply(co_await systemReboot(camera));
      } catch (const std::exception&) {
        reply = CommonUtils::invalidParameter();
      }
      co_await sleepFor(5s);
      co_return std::move(*reply);
    }
  }
  co_return successReply();
}

// Gives a camera with a conflicting address new network settings, reached by its current address
// and the login passed in. Connection errors and refusals come back as a failed Result with one of
// a few fixed texts, and the detail goes to the log.
Task<Result<std::string>> OnvifConfiguration::resolveConflictNetworkWithOutToken(
    std::string address, std::string dhcpChoice, std::optional<std::string> newAddress, std::string subnetMask,
    CameraLogin login) {
  std::optional<Failure> failure;
  try {
    auto c = co_await openConnection(std::move(address), std::move(login.userName), std::move(login.password),
                                     kConnectLimit);
    auto current = co_await DevicemanagementExt::getNetworkInterfaces(*c);
    if (!current.token) co_return Result<std::string>::failure("Token is failed", FailureKind::cameraError);
    // The manual address goes along also when DHCP is chosen; the camera ignores it then.
    NetworkInterfaces update =
        interfaceUpdate(current.token, std::move(newAddress), subnetMaskToPrefix(subnetMask), dhcpChoice == "1");
    auto r = co_await DevicemanagementExt::setNetworkInterfaces(*c, std::move(update));
    std::string message = "Resolved conflict. Not require reboot";
    // When a reboot is needed it is requested at once, and the camera's own reply text takes the
    // place of the fixed message. The wait that follows applies in both cases.
    if (r.rebootNeeded.value_or(false)) message = co_await c->systemReboot();
    co_await sleepFor(20s);
    co_return message;
  } catch (const std::exception& e) {
    failure = onvifFailure(e);
    // onvifFailure() does not look at the timedOut flag of an HttpError, so the kind is corrected
    // here.
    if (auto* http = dynamic_cast<const net::HttpError*>(&e); http && http->timedOut) failure->kind = FailureKind::timedOut;
  }
  std::string lower = text::toLower(failure->text);
  // The text search catches timeouts that arrive as another exception type. It would miss "timed
  // out", which does not contain "timeout", so the kind has to be tested as well. This branch
  // returns before the failure is logged.
  if (failure->kind == FailureKind::timedOut || lower.find("timeout") != std::string::npos)
    co_return Result<std::string>::failure("Connection timeout", FailureKind::timedOut);
  logFailure(*failure);
  co_return Result<std::string>::failure("Something went wrong", failure->kind);
}

std::optional<long long> OnvifConfiguration::subnetMaskToPrefix(std::string_view mask) {
  const auto pieces = text::split(mask, '.');
  if (pieces.size() != 4) return std::nullopt;
  long long ones = 0;
  for (const auto& piece : pieces) {
    unsigned long long value = 0;
    const auto* end = piece.data() + piece.size();
    auto [at, ec] = std::from_chars(piece.data(), end, value);
    // from_chars stops at the first character that is not a digit, so a piece such as "24x" is
    // recognised by at not having reached the end. Empty pieces and numbers too large for the type
    // are refused too.
    if (piece.empty() || ec != std::errc() || at != end) return std::nullopt;
    ones += std::popcount(value);
  }
  return ones;
}

// ---- User, capabilities and firmware upload ----

Task<Json> OnvifConfiguration::getUserName(CameraTarget camera) {
  // Answers from the login held for the camera; no request is sent.
  co_return Json{{"username", camera.login().userName}};
}

Task<Json> OnvifConfiguration::updateUser(CameraTarget camera, CameraLogin changed) {
  auto c = co_await connect(camera);
  // The user keeps the level the camera gives it; a user the camera does not list is not sent.
  auto users = co_await c->getUsers();
  auto it = std::find_if(users.begin(), users.end(), [&](const OnvifUser& u) { return u.userName == changed.userName; });
  if (it == users.end()) throw CustomError("No such user on the camera");
  OnvifUser user{changed.userName, changed.password, it->userLevel};
  co_await DevicemanagementExt::setUsers(*c, std::move(user));
  // Only a new password of the held user becomes the held login's password.
  if (changed.userName == camera.login().userName) {
    CameraSettingUpdate update;
    update.password = changed.password;
    co_await PreferenceHelper::saveCameraSetting(camera.mac(), update);
  }
  co_return Json::object();
}

Task<Json> OnvifConfiguration::getCapabilities(CameraTarget camera) {
  auto c = co_await connect(camera);
  Json caps = co_await c->getCapabilities();
  // Three outcomes: null when the camera reports no Device or System section, false when the
  // section lacks the flag, otherwise the camera's own value.
  Json flag = nullptr;
  if (const Json* device = U::child(caps, "Device"))
    if (const Json* system = U::child(*device, "System"))
      flag = U::nullableBoolMappedFromXml(U::child(*system, "FirmwareUpgrade")).value_or(false);
  co_return Json{{"firmwareUpgrade", flag}};
}

Task<Reply> OnvifConfiguration::getFirmwareUpgrade(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto r = co_await DevicemanagementExt::getFirmwareUpgrade(*c);
  // Here status is the text "true", while the identification replies use a boolean.
  co_return CommonUtils::jsonEncodingResponse(Json{{"status", "true"},
                                                   {"uploadUri", orNull(r.uploadUri)},
                                                   {"expectedDownTime", orNull(r.expectedDownTime)},
                                                   {"uploadDelay", orNull(r.uploadDelay)}});
}

Task<std::string> OnvifConfiguration::firmwareUploadAddress(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto r = co_await DevicemanagementExt::getFirmwareUpgrade(*c);
  if (!r.uploadUri) throw CustomError("firmware url should not be null");
  // The camera's stored login goes only to the camera itself; checked before any wait.
  if (!kapi::isUrlOnHost(*r.uploadUri, camera.ip())) throw CustomError("The upload address is not on the camera");
  // The wait ends before the address is returned, so the caller can upload right away. With "PT5S"
  // it lasts five seconds; a delay that is absent or cannot be read means no wait.
  if (r.uploadDelay)
    if (auto delay = _parseIso8601Duration(*r.uploadDelay)) co_await sleepFor(*delay);
  co_return *r.uploadUri;
}

// ---- Identification ----

Json OnvifDeviceDetail::toJson() const {
  return Json{{"status", true},
              {"model", orNull(model)},
              {"firmwareVersion", orNull(firmwareVersion)},
              {"hardwareId", orNull(hardwareId)},
              {"manufacturer", orNull(manufacturer)},
              {"serialNumber", orNull(serialNumber)},
              {"macAddress", orNull(macAddress)}};
}

// Reads the camera's details and, when it reports a hardware address, keeps the login that worked
// under that address. The 40-second limit applies to connecting only, not to the two requests
// after it.
Task<OnvifDeviceDetail> OnvifConfiguration::readDeviceDetail(std::string ip, std::string userName,
                                                            std::string password) {
  auto c = co_await openConnection(ip, userName, password, kIdentifyLimit);
  auto info = co_await c->getDeviceInformation();
  auto ni = co_await DevicemanagementExt::getNetworkInterfaces(*c);
  OnvifDeviceDetail detail{info.model, info.firmwareVersion, info.hardwareId, info.manufacturer, info.serialNumber, {}};
  if (ni.info && ni.info->hwAddress) {
    detail.macAddress = *ni.info->hwAddress;
    // Upper case gives one spelling for the key under which the record is looked up and saved,
    // whatever case the camera uses.
    for (auto& ch : *detail.macAddress) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  if (detail.macAddress) {
    try {
      const std::string& mac = *detail.macAddress;
      auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
      if (record) {
        // A known camera has its login, address and type updated and its other settings left out
        // of the update; an unknown one gets a new record below.
        CameraSettingUpdate update;
        update.username = userName;
        update.password = password;
        update.ipAddress = ip;
        update.cameraType = CameraType::onvif;
        co_await PreferenceHelper::saveCameraSetting(mac, update);
      } else {
        auto created = std::make_shared<CameraAuthorization>(ip, mac, password, userName);
        created->cameraType = cameraTypeName(CameraType::onvif);
        co_await PreferenceHelper::saveCameraAuthorization(created);
      }
    } catch (const std::exception& e) {
      // The identification stands even when its record could not be kept.
      logFailure(Failure{FailureKind::badInput, std::string("keeping the identified camera: ") + e.what()});
    }
  }
  co_return detail;
}

Task<Reply> OnvifConfiguration::getDeviceDetail(std::string ip, std::string userName, std::string password) {
  std::optional<OnvifDeviceDetail> detail;
  try {
    detail = co_await readDeviceDetail(std::move(ip), std::move(userName), std::move(password));
  } catch (const std::exception& e) {
    logFailure(onvifFailure(e));
  }
  // Every failure gives the same answer, whether the camera was silent or refused the login; the
  // log holds the actual kind.
  co_return detail ? CommonUtils::jsonEncodingResponse(detail->toJson()) : CommonUtils::invalidParameter();
}

Task<Result<Camera>> OnvifConfiguration::identify(std::string ip, std::string userName, std::string password,
                                                  std::optional<std::string> group) {
  std::optional<OnvifDeviceDetail> detail;
  try {
    // The address is copied, not moved, because it becomes the camera's host name further down.
    detail = co_await readDeviceDetail(ip, std::move(userName), std::move(password));
  } catch (const std::exception& e) {
    logFailure(onvifFailure(e));
  }
  // The caller sees one fixed text for any failure to read the camera; the reason was logged
  // above.
  if (!detail) co_return Failure{FailureKind::unreachable, "Something Went Wrong"};
  const Failure mismatch{FailureKind::unreadableReply, "UserName or password Mismatch"};
  // Model and hardware ID are the two values the camera entry cannot do without, as they become
  // its name and product code.
  if (!detail->model || !detail->hardwareId) co_return mismatch;
  const std::string mac = detail->macAddress.value_or("");
  if (!mac.empty()) {
    std::shared_ptr<CameraAuthorization> record;
    try {
      record = co_await PreferenceHelper::getCameraAuthorization(mac);
    } catch (const std::exception&) {
      co_return mismatch;
    }
    // A group already stored for this camera wins over the one passed in, which applies only when
    // the record has none.
    if (record && record->grouping) group = record->grouping;
  }
  Camera cam;
  cam.name = *detail->model;
  cam.productCode = *detail->hardwareId;
  cam.model = *detail->model;
  cam.hostName = ip;
  cam.firmwareVersion = detail->firmwareVersion.value_or("");
  cam.mac = mac;
  cam.camera_status = "Normal";
  cam.group = group;
  cam.cameraType = CameraType::onvif;
  cam.interfaceIP = "";
  co_return cam;
}

Task<Reply> OnvifConfiguration::getOnvifDeviceDetail(std::string ip, std::string userName, std::string password,
                                                     std::optional<std::string> group) {
  // Moving group is fine here, since identify() puts the final choice into the camera it returns.
  Result<Camera> camera = co_await identify(std::move(ip), std::move(userName), std::move(password), std::move(group));
  if (camera.isError()) co_return CommonUtils::parseErrorHandling(camera.error());
  co_return CommonUtils::jsonEncodingResponse(Json{{"status", true}, {"cameras", Json::array({camera.value().toJson()})}});
}

Task<Reply> OnvifConfiguration::getCameraInformation(std::optional<std::string> ip, std::optional<std::string> mac) {
  if (!ip || !mac) co_return CommonUtils::invalidParameter();
  std::shared_ptr<CameraAuthorization> record;
  try {
    record = co_await PreferenceHelper::getCameraAuthorization(*mac);
  } catch (const std::exception&) {
  }
  // A missing record and a failed lookup end here alike, because the handler above leaves the
  // pointer null.
  if (!record) co_return CommonUtils::invalidParameter();
  co_return co_await getOnvifDeviceDetail(*ip, record->userName, record->password, record->grouping);
}

// ---- Video encoder ----

Task<Json> OnvifConfiguration::getVideoStreamingDetail(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto profiles = co_await media1Profiles(*c);
  const MediaProfile& first = profiles.front();
  if (first.videoEncoderConfiguration.is_null()) throw OnvifError("No video encoder configuration");
  auto config = VideoEncoderConfiguration::fromCamera(first.videoEncoderConfiguration);
  // The options are requested for the configuration of the first profile, so the ranges belong to
  // the values reported next to them.
  auto options = co_await Media1Extension::getVideoEncoderConfigurationOptions(*c, config.token);

  // Writes each size as width, asterisk, height, for example "1920*1080". A codec the camera does
  // not offer gives an empty array, not null.
  auto resolutions = [](const std::optional<CodecOptions>& o) {
    Json list = Json::array();
    if (o && o->resolutionsAvailable)
      for (const auto& r : *o->resolutionsAvailable) list.push_back(std::to_string(r.width) + "*" + std::to_string(r.height));
    return list;
  };
  auto range = [](const std::optional<IntRange>& r, const char* lo, const char* hi) {
    return r ? Json{{lo, r->min}, {hi, r->max}} : Json{{lo, nullptr}, {hi, nullptr}};
  };
  // Keeps the same set of keys for a codec that is absent, with null limits and no resolutions, so
  // readers need not test for the codec first.
  auto codec = [&](const std::optional<CodecOptions>& o, const char* lo, const char* hi) {
    return Json{{"frameRateRange", range(o ? o->frameRateRange : std::nullopt, lo, hi)},
                {"encodingIntervalRange", range(o ? o->encodingIntervalRange : std::nullopt, lo, hi)},
                {"govLengthRange", range(o ? o->govLengthRange : std::nullopt, lo, hi)},
                {"resolution", resolutions(o)}};
  };
  // The spelling of the limit names differs by codec: Min and Max for quality and H.264, min and
  // max for JPEG. Clients read these keys, so changing the case changes the reply format.
  Json opts{{"quality", range(options.qualityRange, "Min", "Max")},
            {"h264", codec(options.h264, "Min", "Max")},
            {"jpeg", codec(options.jpeg, "min", "max")}};
  co_return Json{{"configuration", profileKeys(first)}, {"options", opts}, {"encoder", config.toJson()}};
}

Task<Json> OnvifConfiguration::setVideoEncoderConfiguration(CameraTarget camera, std::string body) {
  // Read before anything is sent: a value the camera's field cannot hold sends nothing.
  const Json json = co_await parseJsonBodyObject(body);
  auto config = VideoEncoderConfiguration::fromBody(json);
  auto c = co_await connect(camera);
  co_await Media1Extension::setVideoEncoderConfiguration(*c, config);
  co_return Json{{"message", "video encoder successfully updated"}};
}

Task<Json> OnvifConfiguration::getVideoEncoderConfigurationOptions(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto options = co_await Media1Extension::getVideoEncoderConfigurationOptions(*c, "vec_1");
  co_return Json{{"options", options.toJson()}};
}

// ---- Profiles, imaging and snapshot ----

Task<Json> OnvifConfiguration::getProfiles(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto profiles = co_await media1Profiles(*c);
  co_return profileKeys(profiles.front());
}

Task<Json> OnvifConfiguration::getImagingSettings(CameraTarget camera) {
  auto c = co_await connect(camera);
  // Also makes sure that the imaging service exists, so no separate check follows.
  auto token = co_await videoSourceToken(*c);
  auto s = co_await PictureSettings::getImagingSettings(*c, token);
  co_return Json{{"contrast", orNull(s.contrast)},
                 {"colorSaturation", orNull(s.colorSaturation)},
                 {"brightness", orNull(s.brightness)},
                 {"sharpness", orNull(s.sharpness)}};
}

Task<Json> OnvifConfiguration::setImagingSettings(CameraTarget camera, ImagingValues values) {
  auto c = co_await connect(camera);
  auto token = co_await videoSourceToken(*c);
  ImagingSettings s;
  s.contrast = values.contrast;
  s.colorSaturation = values.colorSaturation;
  s.brightness = values.brightness;
  s.sharpness = values.sharpness;
  co_await PictureSettings::setImagingSettings(*c, token, s);
  // The settings are read back and the result is dropped, but a failure of this read still fails
  // the whole request.
  co_await PictureSettings::getImagingSettings(*c, token);
  co_return Json::object();
}

Task<Json> OnvifConfiguration::getOptions(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto token = co_await videoSourceToken(*c);
  auto options = co_await PictureSettings::getOptions(*c, token);
  co_return options.toJson();
}

Task<Json> OnvifConfiguration::getSnapshot(CameraTarget camera) {
  auto c = co_await connect(camera);
  auto version = c->preferredMedia();
  if (!version) throw OnvifError("No media service");
  // Profiles and snapshot address are asked from the same media version, because a profile token
  // is meaningful to the service that issued it.
  auto profiles = co_await c->getProfiles(*version);
  if (profiles.empty()) throw OnvifError("No media profile");
  std::string uri = co_await c->getSnapshotUri(*version, profiles.front().token);
  co_return Json{{"snapshot_url", uri}};
}

// Gives nullopt for any failure, from an unknown camera to a refused login, so callers learn that
// there is no stream address but not why.
Task<std::optional<std::string>> OnvifConfiguration::getStreamUrl(std::string ipAddress, std::string mac) {
  try {
    auto c = co_await onvifConnectWithPreference(std::move(mac), std::move(ipAddress));
    auto version = c->preferredMedia();
    if (!version) co_return std::nullopt;
    auto profiles = co_await c->getProfiles(*version);
    if (profiles.empty()) co_return std::nullopt;
    std::string uri = co_await c->getStreamUri(*version, profiles.front().token);
    co_return uri;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace cvm

#pragma GCC diagnostic pop
