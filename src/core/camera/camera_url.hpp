#pragma once
// Camera addresses and URLs: the one reader of http/https URLs that decides which host receives a
// camera's login, the URL text rule of camera requests, and value encoding.
#include <optional>
#include <string>
#include <string_view>

namespace cvm::kapi {

// An IPv4 literal (dotted quad) or an IPv6 literal (without brackets or zone).
bool isIpLiteral(std::string_view text);
// Both literals name the same address ("::1" and "0:0::1" do).
bool sameAddress(std::string_view a, std::string_view b);
// Throws CustomError "Invalid parameter" unless isIpLiteral(ip): a request cannot choose which host
// receives a camera's stored login.
void requireIpLiteral(std::string_view ip);

// Six pairs of hexadecimal digits separated by ":" (the form a camera's record key takes).
bool isMacAddress(std::string_view text);

// A value as a query component: RFC 3986 unreserved characters stay, every other byte becomes %XX.
std::string encodeValue(std::string_view value);

// An absolute http or https URL, read by hand (the URL library of this Boost version takes
// "10.0.0.5.example" for the address 10.0.0.5).
struct HttpUrl {
  std::string scheme;          // "http" or "https", lower case
  bool hasUserInfo = false;    // "user:password@" before the host
  std::string host;            // without the brackets of an IPv6 literal
  bool hostIsIp = false;
  std::optional<unsigned> port;
  std::string_view pathAndQuery;  // from the first "/" or "?" after the authority; may be empty
};
// None unless the text is such a URL: a host, a port of 1 to 5 digits up to 65535, and a path that
// begins with "/" when there is one.
std::optional<HttpUrl> readHttpUrl(std::string_view url);
// An http or https URL without user information whose host is the address `ip`.
bool isUrlOnHost(std::string_view url, std::string_view ip);

// The URL of an ONVIF camera's device service from an address as installers type it: an IP literal
// ("10.0.0.5", "::1"), an address with a port ("10.0.0.5:8080", "[::1]:8080") or a URL without a
// path ("http://10.0.0.5:8080") reach "/onvif/device_service" there; any other http or https URL is
// the service's own. None unless the host is an IP literal without user information.
std::optional<std::string> onvifDeviceServiceUrl(std::string_view address);

// The URL text rule: characters that a URL cannot carry are percent-encoded (a blank becomes %20);
// "&", "=", "+", ",", ":" and existing %XX escapes stay; "#" begins a fragment, which is dropped.
// Throws std::invalid_argument when the result is not an absolute http or https URL with a host.
std::string cameraUrl(std::string_view text);
// cameraUrl(), and the host must be an IP literal; else CustomError "Invalid parameter".
std::string cameraUrlWithIpHost(std::string_view text);

}  // namespace cvm::kapi
