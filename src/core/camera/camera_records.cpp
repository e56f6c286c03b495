/*
 * Converts a camera's record to and from its stored JSON, builds the URLs for reaching the camera,
 * and keeps the records with their logins in memory. The stored form is the base record, which has
 * no login; the derived record adds the user name and password, and the in-memory map shares it by
 * pointer under its MAC. Two port rules exist side by side and differ when the protocol choice is
 * absent or unknown, so a caller must stay with the URL function it was written for. The map has
 * no lock of its own.
 */
#include "core/camera/camera_records.hpp"

#include <arpa/inet.h>

#include <limits>
#include <stdexcept>

namespace cvm {
namespace {

// Does not check that j is an object; CameraDeviceDetail::fromJson does so before its first call.
// Absent keys yield a shared static null.
const Json& fieldOf(const Json& j, const char* key) {
  static const Json null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

std::optional<std::string> textOf(const Json& j, const char* key) {
  const Json& v = fieldOf(j, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text or null");
  return v.get<std::string>();
}

// Only a JSON integer serves: "80" and 80.0 are refused.
std::optional<int> optionalInt(const Json& j, const char* key) {
  const Json& v = fieldOf(j, key);
  if (v.is_null()) return std::nullopt;
  // The JSON parser keeps non-negative integers as unsigned, so a port such as 8080 takes this
  // branch. The limit is compared in 64 bits before narrowing: 2147483648 fails it and ends at the
  // throw.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int>::max())) {
    return int(v.get<std::uint64_t>());
  }
  // is_number_integer is also true for unsigned values, hence the exclusion: read as int64_t,
  // 18446744073709551615 would become -1 and pass the range check. Negative numbers, and values
  // built in code from a signed int, come through here.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto n = v.get<std::int64_t>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return int(n);
  }
  throw std::invalid_argument(std::string("\"") + key + "\" must be an integer or null");
}

template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The key names must match those in fromJson. A key renamed on one side only would read back as
// absent without an error, except "ipAddress", whose absence throws.
Json CameraDeviceDetail::toJson() const {
  Json j = Json::object();
  j["ipAddress"] = this->mac;
  j["hostName"] = orNull(ip);
  j["autoUpdate"] = orNull(autoUpdate);
  j["grouping"] = orNull(grouping);
  j["firmwareDownloadStatus"] = orNull(firmwareDownloadStatus);
  j["firmwareType"] = orNull(firmwareType);
  j["firmwareSkipVersion"] = orNull(firmwareSkipVersion);
  j["weeklyCheckUpdate"] = orNull(weeklyCheckUpdate);
  j["securityProfile"] = orNull(securityProfile);
  j["httpPort"] = orNull(httpPort);
  j["httpsPort"] = orNull(httpsPort);
  j["httpOrhttps"] = orNull(httpOrhttps);
  j["scheduledUpdateDateTime"] = orNull(scheduledUpdateDateTime);
  j["cameraType"] = orNull(cameraType);
  j["userRole"] = orNull(userRole);
  return j;
}

CameraDeviceDetail CameraDeviceDetail::fromJson(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("a camera record must be a JSON object");
  const Json& mac = fieldOf(j, "ipAddress");
  if (!mac.is_string()) throw std::invalid_argument("\"ipAddress\" must be a text");
  CameraDeviceDetail d;
  d.mac = mac.get<std::string>();
  d.ip = textOf(j, "hostName");
  d.autoUpdate = textOf(j, "autoUpdate");
  d.grouping = textOf(j, "grouping");
  d.firmwareDownloadStatus = textOf(j, "firmwareDownloadStatus");
  d.firmwareType = textOf(j, "firmwareType");
  d.firmwareSkipVersion = textOf(j, "firmwareSkipVersion");
  d.weeklyCheckUpdate = textOf(j, "weeklyCheckUpdate");
  d.securityProfile = textOf(j, "securityProfile");
  d.httpPort = optionalInt(j, "httpPort");
  d.httpsPort = optionalInt(j, "httpsPort");
  d.httpOrhttps = optionalInt(j, "httpOrhttps");
  d.scheduledUpdateDateTime = textOf(j, "scheduledUpdateDateTime");
  d.cameraType = textOf(j, "cameraType");
  d.userRole = textOf(j, "userRole");
  return d;
}

// The password comes before the user name, and both are plain strings, so the compiler cannot
// catch a swap. The parameters hide the members of the same name, which is why the body writes
// through this->; inherited members cannot stand in the initializer list.
CameraAuthorization::CameraAuthorization(std::string ip, std::string mac, std::string password,
                                         std::string userName, std::optional<int> httpOrhttps,
                                         std::optional<int> httpPort, std::optional<int> httpsPort)
    : userName(std::move(userName)), password(std::move(password)) {
  this->ip = std::move(ip);
  this->mac = std::move(mac);
  this->httpOrhttps = httpOrhttps;
  this->httpPort = httpPort;
  this->httpsPort = httpsPort;
  this->cameraType = cameraTypeName(CameraType::kAPI);
}

// Hides the base version and is not virtual, so the static type decides whether the login is
// included. Saving therefore goes through deviceDetail().toJson().
Json CameraAuthorization::toJson() const {
  Json j = CameraDeviceDetail::toJson();
  j["userName"] = userName;
  j["password"] = password;
  return j;
}

// The fifteen fields are plain values, so the base part is exactly the record without its login.
CameraDeviceDetail CameraAuthorization::deviceDetail() const {
  return static_cast<const CameraDeviceDetail&>(*this);
}

int CameraAuthorization::effectivePort() const {
  // An empty optional compares unequal to 0, so an absent choice takes the HTTPS port: with only
  // httpPort = 8080 set, the result is 443.
  if (httpOrhttps == 0) return httpPort.value_or(80);
  return httpsPort.value_or(443);
}

std::string CameraAuthorization::scheme() const { return httpOrhttps == 0 ? "http" : "https"; }

std::string CameraAuthorization::buildUrl(const std::string& path) const {
  return buildUrlIpAddress(ip.value_or(""), path);
}

std::string CameraAuthorization::buildUrlIpAddress(const std::string& ip, const std::string& path) const {
  return scheme() + "://" + urlHost(ip) + ":" + std::to_string(effectivePort()) + path;
}

int CameraAuthorization::builderPort() const {
  // Here an absent choice still honours httpPort: 8080 gives 8080, where effectivePort would give
  // httpsPort or 443.
  if (!httpOrhttps) return httpPort.value_or(443);
  switch (*httpOrhttps) {
    case 0:
      return httpPort.value_or(80);
    case 1:
    case 2:
      return httpsPort.value_or(443);
    default:
      return httpPort.value_or(80);
  }
}

std::string CameraAuthorization::builderUrl(const std::string& ip, const std::string& path) const {
  return scheme() + "://" + urlHost(ip) + ":" + std::to_string(builderPort()) + path;
}

// The map is created on first use, so it is ready even for a call made during static
// initialization.
std::map<std::string, std::shared_ptr<CameraAuthorization>>& CameraAuthManager::map() {
  static std::map<std::string, std::shared_ptr<CameraAuthorization>> cameras;
  return cameras;
}

void CameraAuthManager::saveCamera(std::shared_ptr<CameraAuthorization> record) {
  if (!record || record->mac.empty()) return;
  auto& m = map();
  // std::move is only a cast here; the pointer is emptied inside the assignment, after operator[]
  // has copied the key. An existing entry is replaced, while holders of the old pointer keep the
  // old object.
  m[record->mac] = std::move(record);
}

// Hands out the shared instance, not a copy: a change made through it is seen by every holder at
// once, before anything is stored. Changing its mac does not move the entry to another key.
std::shared_ptr<CameraAuthorization> CameraAuthManager::getCamera(const std::string& mac) {
  auto& m = map();
  auto it = m.find(mac);
  return it == m.end() ? nullptr : it->second;
}

bool CameraAuthManager::removeCamera(const std::string& mac) { return map().erase(mac) > 0; }

void CameraAuthManager::clear() { map().clear(); }

std::string urlHost(const std::string& ip) {
  // An IPv6 literal, possibly with a zone ("fe80::1%eth0"), whose "%" a URL writes as "%25".
  const auto zone = ip.find('%');
  // Without a zone, find gave npos and substr takes the whole text. The zone is cut off because
  // inet_pton does not accept one.
  const std::string address = ip.substr(0, zone);
  in6_addr v6;
  // Whatever is not an IPv6 literal, such as an IPv4 address, a host name or an address already in
  // brackets, is returned unchanged. The brackets keep the colons of an IPv6 address apart from
  // the one before the port.
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return ip;
  if (zone == std::string::npos) return "[" + ip + "]";
  return "[" + address + "%25" + ip.substr(zone + 1) + "]";
}

}  // namespace cvm
