#include "onvif/onvif_configuration.hpp"

#include <arpa/inet.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>

#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "core/settings/preference_helper.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "onvif/devicemanagement_ext.hpp"
#include "onvif/imaging_ext.hpp"
#include "onvif/onvif_log.hpp"
#include "platform/paths.hpp"

namespace cvm {

using namespace onvif;
using U = OnvifUtil;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = std::chrono::milliseconds(120'000);
constexpr auto kIdentifyLimit = std::chrono::milliseconds(40'000);

OnvifConfiguration::Connection& slot() {
  static OnvifConfiguration::Connection cached;
  return cached;
}

OnvifConfiguration::Sleep& sleeper() {
  static OnvifConfiguration::Sleep s = [](std::chrono::milliseconds d) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  return s;
}

Task<void> wait(std::chrono::milliseconds d) { return sleeper()(d); }

std::string need(const OnvifConfiguration::Opt& v) {
  if (!v) throw CustomError("Some parameter are missing");
  return *v;
}

// A camera address from a request goes into a URL only as an IP literal, so that a request cannot
// choose which host receives a camera's stored login.
std::string ipLiteral(const std::string& ip) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, ip.c_str(), buf) == 1 || ::inet_pton(AF_INET6, ip.c_str(), buf) == 1) return ip;
  throw CustomError("Invalid parameter");
}

bool sameAddress(const std::string& a, const std::string& b) {
  unsigned char x[16] = {}, y[16] = {};
  if (::inet_pton(AF_INET, a.c_str(), x) == 1) return ::inet_pton(AF_INET, b.c_str(), y) == 1 && !std::memcmp(x, y, 4);
  if (::inet_pton(AF_INET6, a.c_str(), x) == 1) return ::inet_pton(AF_INET6, b.c_str(), y) == 1 && !std::memcmp(x, y, 16);
  return false;
}

// True for an http or https URL whose host is the camera's own address (read by hand: the URL
// library of this Boost version takes "10.0.0.5.example" for the address 10.0.0.5).
bool isUrlOnCamera(const std::string& url, const std::string& ip) {
  std::string_view rest = url;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  else if (rest.starts_with("https://")) rest.remove_prefix(8);
  else return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
  }
  return sameAddress(std::string(host), ip);
}

Reply ok(Json body = Json::object()) {
  Json out{{"status", true}};
  for (auto& [k, v] : body.items()) out[k] = v;
  return CommonUtils::jsonEncodingResponse(out);
}

Reply errorReply(const std::string& text) { return Reply::json(Json{{"status", false}, {"error", text}}, 500); }

// Runs the operation and turns every failure into 500 "Invalid parameter".
template <class F>
Task<Reply> guarded(F op) {
  try {
    co_return co_await op();
  } catch (const std::exception&) {
  }
  co_return CommonUtils::invalidParameter();
}

// Waits for task at most limit; a task still running then is left to finish and its result dropped.
template <class T>
Task<T> withTimeLimit(Task<T> task, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor e) : timer(e) {}
    asio::steady_timer timer;
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  auto st = std::make_shared<State>(ex);
  st->timer.expires_after(limit);
  asio::co_spawn(ex, std::move(task), [st](std::exception_ptr e, T v) {
    st->done = true;
    if (e) st->error = e;
    else st->value = std::move(v);
    st->timer.cancel();
  });
  if (!st->done) {
    boost::system::error_code ec;
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!st->done) throw OnvifError("Connection timed out");
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(*st->value);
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
    if (p.videoSourceConfiguration.is_null()) continue;
    auto token = U::nullableStringMappedFromXml(U::child(p.videoSourceConfiguration, "SourceToken"));
    if (!token) throw OnvifError("No video source token");
    if (!c.imagingService()) throw OnvifError("No imaging service");
    co_return *token;
  }
  throw OnvifError("No profile with a video source");
}

double decimal(const std::string& text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v))
    throw CustomError("Invalid parameter");
  return v;
}

Json parseObject(const std::string& body) {
  Json j = Json::parse(body);
  if (!j.is_object()) throw CustomError("Invalid parameter");
  return j;
}

// JSON body members: null counts as absent, any other value of the wrong type is a failure.
template <class Check>
const Json* bodyMember(const Json& body, const char* key, Check ok) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  if (!ok(*it)) throw CustomError(std::string("Invalid value of ") + key);
  return &*it;
}
std::optional<std::string> bodyText(const Json& b, const char* key) {
  auto v = bodyMember(b, key, [](const Json& j) { return j.is_string(); });
  return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}
std::optional<bool> bodyBool(const Json& b, const char* key) {
  auto v = bodyMember(b, key, [](const Json& j) { return j.is_boolean(); });
  return v ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}
std::optional<long long> bodyInt(const Json& b, const char* key) {
  auto v = bodyMember(b, key, [](const Json& j) { return j.is_number_integer(); });
  return v ? std::optional<long long>(v->get<long long>()) : std::nullopt;
}
template <class T>
T required(std::optional<T> v) {
  if (!v) throw CustomError("Some parameter are missing");
  return *v;
}

DnsInformation manualDns(std::optional<bool> dhcp, std::string address) {
  DnsInformation dns;
  dns.fromDHCP = dhcp;
  dns.dnsManual.push_back(DnsEntry{"IPv4", std::move(address)});
  return dns;
}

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
  return {};
}

std::optional<SystemMaintenanceType> SystemMaintenanceTypeExtension::toSystemMaintenanceType(std::string_view word) {
  std::string w(word);
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "soft") return SystemMaintenanceType::soft;
  if (w == "hard") return SystemMaintenanceType::hard;
  if (w == "reboot") return SystemMaintenanceType::reboot;
  return std::nullopt;
}

void OnvifConfiguration::setSleep(Sleep sleep) { sleeper() = std::move(sleep); }
void OnvifConfiguration::clearCachedConnection() { slot().reset(); }
OnvifConfiguration::Connection OnvifConfiguration::cachedConnection() { return slot(); }

std::string OnvifConfiguration::_userProfilePath() { return (paths::dataDir() / "onvif_log").string(); }

std::optional<std::chrono::seconds> OnvifConfiguration::_parseIso8601Duration(std::string_view text) {
  if (!text.starts_with("PT")) return std::nullopt;
  text.remove_prefix(2);
  long long total = 0;
  const std::pair<char, long long> units[] = {{'H', 3600}, {'M', 60}, {'S', 1}};
  std::size_t next = 0;  // units must come in order, each at most once
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits == text.size() || digits > 9) return std::nullopt;
    char unit = text[digits];
    while (next < 3 && units[next].first != unit) ++next;
    if (next == 3) return std::nullopt;
    long long n = 0;
    std::from_chars(text.data(), text.data() + digits, n);
    total += n * units[next].second;
    ++next;
    text.remove_prefix(digits + 1);
  }
  return std::chrono::seconds(total);
}

Task<OnvifConfiguration::Connection> OnvifConfiguration::openConnection(std::string address, std::string userName,
                                                                        std::string password,
                                                                        std::chrono::milliseconds limit) {
  OnvifLog::setPrinter(std::make_shared<FileSavingPrettyPrinter>(true, _userProfilePath()));
  // Named values, never braced temporaries, inside co_await expressions: GCC 12 destroys those twice.
  OnvifLogin login{std::move(address), std::move(userName), std::move(password)};
  Task<Connection> connecting = OnvifConnection::connect(std::move(login));
  Connection conn = co_await withTimeLimit(std::move(connecting), limit);
  co_return conn;
}

Task<OnvifConfiguration::Connection> OnvifConfiguration::onvifConnect(std::string ipAddress, std::string userName,
                                                                      std::string password) {
  OnvifLogin login{ipLiteral(ipAddress), std::move(userName), std::move(password)};
  if (auto cached = slot(); cached && cached->login() == login) co_return cached;
  auto conn = co_await openConnection(login.address, login.userName, login.password, kConnectLimit);
  slot() = conn;
  co_return conn;
}

Task<OnvifConfiguration::Connection> OnvifConfiguration::onvifConnectWithPreference(std::string mac,
                                                                                    std::string ipAddress) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) throw CustomError("Preference not having data for the mac");
  co_return co_await onvifConnect(std::move(ipAddress), record->userName, record->password);
}

// ---- Reboot and factory default ----

Task<Reply> OnvifConfiguration::setSystemFactoryDefault(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    need(mac);
    auto c = co_await onvifConnect(need(ip), need(userName), need(password));
    co_await DevicemanagementExt::setSystemFactoryDefault(*c, FactoryResetType::Soft);
    co_return ok();
  });
}

Task<Reply> OnvifConfiguration::systemMaintenance(Opt ip, Opt mac, Opt type) {
  return guarded([=]() -> Task<Reply> {
    need(type);
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    auto kind = SystemMaintenanceTypeExtension::toSystemMaintenanceType(*type);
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
    co_await wait(20s);
    co_return ok();
  });
}

Task<Reply> OnvifConfiguration::systemReboot(Opt ip, Opt mac) {
  return guarded([=]() -> Task<Reply> {
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    std::string message = co_await c->systemReboot();
    co_return ok({{"message", message}});
  });
}

// ---- Network settings ----

Task<Reply> OnvifConfiguration::setDns(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    need(mac);
    auto c = co_await onvifConnect(need(ip), need(userName), need(password));
    DnsInformation dns = manualDns(false, "10.0.0.2");
    co_await DevicemanagementExt::setDNS(*c, std::move(dns));
    co_return ok();
  });
}

Task<Reply> OnvifConfiguration::setNetworkDefaultGateway(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    need(mac);
    co_await onvifConnect(need(ip), need(userName), need(password));
    co_return ok();
  });
}

Task<Reply> OnvifConfiguration::setNetworkInterfaces(Opt ip, Opt mac, Opt userName, Opt password) {
  return setNetworkDefaultGateway(std::move(ip), std::move(mac), std::move(userName), std::move(password));
}

Task<Reply> OnvifConfiguration::getNetworkInterfaces(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    need(mac);
    auto c = co_await onvifConnect(need(ip), need(userName), need(password));
    auto ni = co_await DevicemanagementExt::getNetworkInterfaces(*c);
    if (!ni.ipv4 || !ni.ipv4->config) throw CustomError("dhcp is null");
    co_return ok({{"ipAddress", *ip},
                  {"dhcp", orNull(ni.ipv4->config->dhcp)},
                  {"macAddress", ni.info ? orNull(ni.info->hwAddress) : Json(nullptr)}});
  });
}

Task<Reply> OnvifConfiguration::getNetworkDefaultGateway(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    need(mac);
    auto c = co_await onvifConnect(need(ip), need(userName), need(password));
    auto gw = co_await DevicemanagementExt::getNetworkDefaultGateway(*c);
    co_return ok({{"ipv4Address", orNull(gw.ipv4Address)}});
  });
}

Task<Reply> OnvifConfiguration::getDns(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    need(mac);
    auto c = co_await onvifConnect(need(ip), need(userName), need(password));
    auto dns = co_await c->getDNS();
    if (dns.dnsManual.empty()) throw CustomError("No manual DNS entry");
    co_return ok({{"ipv4Address", orNull(dns.dnsManual.front().ipv4Address)}});
  });
}

Task<Reply> OnvifConfiguration::getNetworkDetail(Opt ip, Opt mac) {
  return guarded([=]() -> Task<Reply> {
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    auto dns = co_await c->getDNS();
    auto gw = co_await DevicemanagementExt::getNetworkDefaultGateway(*c);
    auto ni = co_await DevicemanagementExt::getNetworkInterfaces(*c);
    if (!ni.ipv4 || !ni.ipv4->config || !ni.ipv4->config->dhcp) throw CustomError("dhcp is null");
    const Config& config = *ni.ipv4->config;
    bool dhcp = *config.dhcp;
    const auto& address = dhcp ? config.fromDHCP : config.manual;
    const auto& entries = dhcp ? dns.dnsFromDHCP : dns.dnsManual;
    co_return ok({{"token", orNull(ni.token)},
                  {"dhcp", dhcp},
                  {"ipAddress", address ? orNull(address->address) : Json(nullptr)},
                  {"prefixLength", address ? orNull(address->prefixLength) : Json(nullptr)},
                  {"networkGateway", orNull(gw.ipv4Address)},
                  {"dnsAddress", entries.empty() ? "" : entries.front().ipv4Address.value_or("")}});
  });
}

Task<Reply> OnvifConfiguration::updateNetworkDetail(Opt ip, Opt mac, std::string body) {
  return guarded([=]() -> Task<Reply> {
    std::string ipText = need(ip), macText = need(mac);
    Json b = parseObject(body);
    auto token = required(bodyText(b, "token"));
    auto dhcp = required(bodyBool(b, "dhcp"));
    auto address = required(bodyText(b, "ipAddress"));
    auto prefix = required(bodyInt(b, "prefixLength"));
    auto gateway = bodyText(b, "networkGateway");
    auto dnsAddress = bodyText(b, "dns");

    auto c = co_await onvifConnectWithPreference(macText, ipText);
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
    co_return ok({{"rebootNeeded", orNull(r.rebootNeeded)}});
  });
}

Task<Reply> OnvifConfiguration::updateNetworkWithOutToken(Opt ip, Opt mac, std::string body) {
  std::string ipText = need(ip), macText = need(mac);
  auto c = co_await onvifConnectWithPreference(macText, ipText);
  auto ni = co_await DevicemanagementExt::getNetworkInterfaces(*c);
  if (!ni.token) throw CustomError("network detail");
  Json b = parseObject(body);
  auto dhcp = bodyBool(b, "dhcp");
  auto address = bodyText(b, "ipAddress");
  auto prefix = bodyInt(b, "prefixLength");
  auto gateway = bodyText(b, "networkGateway");
  auto dnsAddress = bodyText(b, "dns");

  if (gateway) {
    NetworkGateway gw{gateway};
    co_await DevicemanagementExt::setNetworkDefaultGateway(*c, std::move(gw));
  }
  if (dnsAddress) {
    DnsInformation dns = manualDns(dhcp.value_or(false), *dnsAddress);
    co_await DevicemanagementExt::setDNS(*c, std::move(dns));
  }
  if (address) {
    NetworkInterfaces update = interfaceUpdate(ni.token, address, prefix, dhcp);
    auto r = co_await DevicemanagementExt::setNetworkInterfaces(*c, std::move(update));
    if (r.rebootNeeded.value_or(false)) {
      Reply reply = co_await systemReboot(ipText, macText);
      co_await wait(5s);
      co_return reply;
    }
  }
  co_return ok();
}

// ---- User, capabilities and firmware upload ----

Task<Reply> OnvifConfiguration::getUserName(Opt ip, Opt mac) {
  return guarded([=]() -> Task<Reply> {
    need(ip);
    auto record = co_await PreferenceHelper::getCameraAuthorization(need(mac));
    if (!record) throw CustomError("Preference not having data for the mac");
    co_return ok({{"username", record->userName}});
  });
}

Task<Reply> OnvifConfiguration::updateUser(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    std::string user = need(userName), pass = need(password);
    auto record = co_await PreferenceHelper::getCameraAuthorization(need(mac));
    if (!record) throw CustomError("Preference not having data for the mac");
    auto c = co_await onvifConnect(need(ip), record->userName, record->password);
    // The user keeps the level the camera gives it; a user the camera does not list is not sent.
    auto users = co_await c->getUsers();
    auto it = std::find_if(users.begin(), users.end(), [&](const OnvifUser& u) { return u.userName == user; });
    if (it == users.end()) throw CustomError("No such user on the camera");
    OnvifUser changed{user, pass, it->userLevel};
    co_await DevicemanagementExt::setUsers(*c, std::move(changed));
    // Only a new password of the held user becomes the held login's password.
    if (user == record->userName) {
      CameraSettingUpdate update;
      update.password = pass;
      co_await PreferenceHelper::saveCameraSetting(*mac, update);
    }
    co_return ok();
  });
}

Task<Reply> OnvifConfiguration::getCapabilities(Opt ip, Opt mac) {
  return guarded([=]() -> Task<Reply> {
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    Json caps = co_await c->getCapabilities();
    Json flag = nullptr;
    if (const Json* device = U::child(caps, "Device"))
      if (const Json* system = U::child(*device, "System"))
        flag = U::nullableBoolMappedFromXml(U::child(*system, "FirmwareUpgrade")).value_or(false);
    co_return ok({{"firmwareUpgrade", flag}});
  });
}

Task<Reply> OnvifConfiguration::getFirmwareUpgrade(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    need(mac);
    auto c = co_await onvifConnect(need(ip), need(userName), need(password));
    auto r = co_await DevicemanagementExt::getFirmwareUpgrade(*c);
    co_return CommonUtils::jsonEncodingResponse(Json{{"status", "true"},
                                                     {"uploadUri", orNull(r.uploadUri)},
                                                     {"expectedDownTime", orNull(r.expectedDownTime)},
                                                     {"uploadDelay", orNull(r.uploadDelay)}});
  });
}

Task<Reply> OnvifConfiguration::uploadFirmwareUpgrade(const Request& request, Opt mac, Opt ip) {
  std::string url;
  try {
    std::string ipText = need(ip), macText = need(mac);
    auto c = co_await onvifConnectWithPreference(macText, ipText);
    auto r = co_await DevicemanagementExt::getFirmwareUpgrade(*c);
    if (!r.uploadUri) throw CustomError("firmware url should not be null");
    if (r.uploadDelay)
      if (auto delay = _parseIso8601Duration(*r.uploadDelay)) co_await wait(*delay);
    // The camera's stored login goes only to the camera itself.
    if (!isUrlOnCamera(*r.uploadUri, ipText)) throw CustomError("The upload address is not on the camera");
    url = *r.uploadUri;
  } catch (const std::exception&) {
    co_return CommonUtils::invalidParameter();
  }
  co_return co_await FirmwareUpgrade::firmwareManualUpload(request, mac, ip, url);
}

// ---- Identification ----

Task<Reply> OnvifConfiguration::getDeviceDetail(std::string ip, std::string userName, std::string password) {
  Json detail;
  std::optional<std::string> mac;
  try {
    auto c = co_await openConnection(ipLiteral(ip), userName, password, kIdentifyLimit);
    auto info = co_await c->getDeviceInformation();
    auto ni = co_await DevicemanagementExt::getNetworkInterfaces(*c);
    if (ni.info && ni.info->hwAddress) {
      mac = *ni.info->hwAddress;
      for (auto& ch : *mac) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    detail = Json{{"status", true},
                  {"model", orNull(info.model)},
                  {"firmwareVersion", orNull(info.firmwareVersion)},
                  {"hardwareId", orNull(info.hardwareId)},
                  {"manufacturer", orNull(info.manufacturer)},
                  {"serialNumber", orNull(info.serialNumber)},
                  {"macAddress", orNull(mac)}};
  } catch (const std::exception&) {
    co_return CommonUtils::invalidParameter();
  }
  if (mac) {
    try {
      auto record = co_await PreferenceHelper::getCameraAuthorization(*mac);
      if (record) {
        CameraSettingUpdate update;
        update.username = userName;
        update.password = password;
        update.ipAddress = ip;
        update.cameraType = CameraType::onvif;
        co_await PreferenceHelper::saveCameraSetting(*mac, update);
      } else {
        auto created = std::make_shared<CameraAuthorization>(ip, *mac, password, userName);
        created->cameraType = cameraTypeName(CameraType::onvif);
        co_await PreferenceHelper::saveCameraAuthorization(created);
      }
    } catch (const std::exception&) {
      // The identification stands even when its record could not be kept.
    }
  }
  co_return CommonUtils::jsonEncodingResponse(detail);
}

Task<Reply> OnvifConfiguration::getOnvifDeviceDetail(std::string ip, std::string userName, std::string password,
                                                     Opt group) {
  Reply detail = co_await getDeviceDetail(ip, std::move(userName), std::move(password));
  if (detail.status != 200) co_return errorReply("Something Went Wrong");
  Json camera;
  try {
    Json d = Json::parse(detail.body);
    if (!d.is_object()) throw CustomError("not an object");
    std::string mac = d.contains("macAddress") && d["macAddress"].is_string() ? d["macAddress"].get<std::string>() : "";
    if (!mac.empty())
      if (auto record = co_await PreferenceHelper::getCameraAuthorization(mac); record && record->grouping)
        group = record->grouping;
    auto text = [&](const char* key) -> std::string {
      return d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : std::string();
    };
    if (!d.contains("model") || !d["model"].is_string() || !d.contains("hardwareId") || !d["hardwareId"].is_string())
      throw CustomError("model and hardware id are required");
    Camera cam;
    cam.name = d["model"].get<std::string>();
    cam.productCode = d["hardwareId"].get<std::string>();
    cam.model = text("model");
    cam.hostName = ip;
    cam.firmwareVersion = text("firmwareVersion");
    cam.mac = mac;
    cam.camera_status = "Normal";
    cam.group = group;
    cam.cameraType = CameraType::onvif;
    cam.interfaceIP = "";
    camera = cam.toJson();
  } catch (const std::exception&) {
    co_return errorReply("UserName or password Mismatch");
  }
  co_return CommonUtils::jsonEncodingResponse(Json{{"status", true}, {"cameras", Json::array({camera})}});
}

Task<Reply> OnvifConfiguration::getCameraInformation(Opt ip, Opt mac) {
  if (!ip || !mac) co_return CommonUtils::invalidParameter();
  std::shared_ptr<CameraAuthorization> record;
  try {
    record = co_await PreferenceHelper::getCameraAuthorization(*mac);
  } catch (const std::exception&) {
  }
  if (!record) co_return CommonUtils::invalidParameter();
  co_return co_await getOnvifDeviceDetail(*ip, record->userName, record->password, record->grouping);
}

// ---- Video encoder ----

Task<Reply> OnvifConfiguration::getVideoStreamingDetail(Opt ip, Opt mac) {
  return guarded([=]() -> Task<Reply> {
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    auto profiles = co_await media1Profiles(*c);
    const MediaProfile& first = profiles.front();
    if (first.videoEncoderConfiguration.is_null()) throw OnvifError("No video encoder configuration");
    auto config = VideoEncoderConfiguration::fromCamera(first.videoEncoderConfiguration);
    auto options = co_await Media1Extension::getVideoEncoderConfigurationOptions(*c, config.token);

    auto resolutions = [](const std::optional<CodecOptions>& o) {
      Json list = Json::array();
      if (o && o->resolutionsAvailable)
        for (const auto& r : *o->resolutionsAvailable) list.push_back(std::to_string(r.width) + "*" + std::to_string(r.height));
      return list;
    };
    auto range = [](const std::optional<IntRange>& r, const char* lo, const char* hi) {
      return r ? Json{{lo, r->min}, {hi, r->max}} : Json{{lo, nullptr}, {hi, nullptr}};
    };
    auto codec = [&](const std::optional<CodecOptions>& o, const char* lo, const char* hi) {
      return Json{{"frameRateRange", range(o ? o->frameRateRange : std::nullopt, lo, hi)},
                  {"encodingIntervalRange", range(o ? o->encodingIntervalRange : std::nullopt, lo, hi)},
                  {"govLengthRange", range(o ? o->govLengthRange : std::nullopt, lo, hi)},
                  {"resolution", resolutions(o)}};
    };
    Json opts{{"quality", range(options.qualityRange, "Min", "Max")},
              {"h264", codec(options.h264, "Min", "Max")},
              {"jpeg", codec(options.jpeg, "min", "max")}};
    co_return ok({{"configuration", profileKeys(first)}, {"options", opts}, {"encoder", config.toJson()}});
  });
}

Task<Reply> OnvifConfiguration::setVideoEncoderConfiguration(Opt ip, Opt mac, std::string body) {
  return guarded([=]() -> Task<Reply> {
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    auto config = VideoEncoderConfiguration::fromBody(Json::parse(body));
    co_await Media1Extension::setVideoEncoderConfiguration(*c, config);
    co_return ok({{"message", "video encoder successfully updated"}});
  });
}

Task<Reply> OnvifConfiguration::getVideoEncoderConfigurationOptions(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    need(mac);
    auto c = co_await onvifConnect(need(ip), need(userName), need(password));
    auto options = co_await Media1Extension::getVideoEncoderConfigurationOptions(*c, "vec_1");
    co_return ok({{"options", options.toJson()}});
  });
}

// ---- Profiles, imaging and snapshot ----

Task<Reply> OnvifConfiguration::getProfiles(Opt ip, Opt mac, Opt userName, Opt password) {
  return guarded([=]() -> Task<Reply> {
    need(mac);
    auto c = co_await onvifConnect(need(ip), need(userName), need(password));
    auto profiles = co_await media1Profiles(*c);
    co_return ok(profileKeys(profiles.front()));
  });
}

Task<Reply> OnvifConfiguration::getImagingSettings(Opt mac, Opt ip) {
  return guarded([=]() -> Task<Reply> {
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    auto token = co_await videoSourceToken(*c);
    auto s = co_await PictureSettings::getImagingSettings(*c, token);
    co_return ok({{"contrast", orNull(s.contrast)},
                  {"colorSaturation", orNull(s.colorSaturation)},
                  {"brightness", orNull(s.brightness)},
                  {"sharpness", orNull(s.sharpness)}});
  });
}

Task<Reply> OnvifConfiguration::setImagingSettings(Opt mac, Opt ip, Opt contrast, Opt colorSaturation, Opt brightness,
                                                   Opt sharpness) {
  return guarded([=]() -> Task<Reply> {
    for (const Opt* v : {&contrast, &colorSaturation, &brightness, &sharpness}) need(*v);
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    auto token = co_await videoSourceToken(*c);
    ImagingSettings s;
    s.contrast = decimal(*contrast);
    s.colorSaturation = decimal(*colorSaturation);
    s.brightness = decimal(*brightness);
    s.sharpness = decimal(*sharpness);
    co_await PictureSettings::setImagingSettings(*c, token, s);
    co_await PictureSettings::getImagingSettings(*c, token);
    co_return ok();
  });
}

Task<Reply> OnvifConfiguration::getOptions(Opt mac, Opt ip) {
  return guarded([=]() -> Task<Reply> {
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    auto token = co_await videoSourceToken(*c);
    auto options = co_await PictureSettings::getOptions(*c, token);
    co_return ok(options.toJson());
  });
}

Task<Reply> OnvifConfiguration::getSnapshot(Opt ip, Opt mac) {
  return guarded([=]() -> Task<Reply> {
    auto c = co_await onvifConnectWithPreference(need(mac), need(ip));
    auto version = c->preferredMedia();
    if (!version) throw OnvifError("No media service");
    auto profiles = co_await c->getProfiles(*version);
    if (profiles.empty()) throw OnvifError("No media profile");
    std::string uri = co_await c->getSnapshotUri(*version, profiles.front().token);
    co_return ok({{"snapshot_url", uri}});
  });
}

}  // namespace cvm
