/*
 * Judges and builds the addresses and URLs used for cameras. Each test for an IP address rests on
 * addressBytes, which lets inet_pton decide what a literal is. readHttpUrl takes a URL apart, and
 * the checks on host, port and user information work on its parts. cameraUrl escapes a finished
 * text and passes it through readHttpUrl, so what it returns has an http or https scheme and a
 * host. Values go through encodeValue before that, since cameraUrl leaves separators such as & as
 * they are.
 */
#include "core/camera/camera_url.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "core/camera/common_utils.hpp"

namespace cvm::kapi {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendEscaped(std::string& out, unsigned char c) {
  // The high and low half of the byte give one upper-case digit each: 0xE9 becomes %E9.
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// The address family and bytes of a literal; 0 when it is none.
int addressBytes(std::string_view text, unsigned char (&out)[16]) {
  // 45 characters and the terminator fill buf exactly. inet_pton needs that terminator, which a
  // string_view does not promise, hence the copy.
  if (text.size() > 45) return 0;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (::inet_pton(AF_INET, buf, out) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, buf, out) == 1) return AF_INET6;
  return 0;
}

}  // namespace

bool isIpLiteral(std::string_view text) {
  unsigned char bytes[16];
  return addressBytes(text, bytes) != 0;
}

bool sameAddress(std::string_view a, std::string_view b) {
  unsigned char x[16] = {}, y[16] = {};
  const int fa = addressBytes(a, x);
  return fa != 0 && fa == addressBytes(b, y) && std::memcmp(x, y, fa == AF_INET ? 4 : 16) == 0;
}

void requireIpLiteral(std::string_view ip) {
  if (!isIpLiteral(ip)) throw CustomError("Invalid parameter");
}

bool isMacAddress(std::string_view mac) {
  // Six pairs and five colons make 17; the colons stand where i % 3 is 2, at 2, 5, 8, 11 and 14.
  // Hyphens are refused.
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2 ? mac[i] != ':' : !isHex(mac[i])) return false;
  }
  return true;
}

std::string encodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Works byte by byte and escapes % too, so a value must be encoded only once: "a b" becomes
  // a%20b, and a second pass would give a%2520b.
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) out.push_back(ch);
    else appendEscaped(out, c);
  }
  return out;
}

std::optional<HttpUrl> readHttpUrl(std::string_view url) {
  HttpUrl out;
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  for (char c : url.substr(0, colon)) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  out.pathAndQuery = rest.substr(authorityEnd);
  if (!out.pathAndQuery.empty() && out.pathAndQuery.front() == '#') out.pathAndQuery = {};
  // The last @ ends the user information, so an earlier @ inside it does not shift the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!isIpLiteral(host) || host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    // The port keeps its colon, as in the bracket branch, so that one check below serves both.
    port = authority.substr(c);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    // ":8" and ":65535" mark the limits; a bare colon is too short, and so is the x left over from
    // [::1]x.
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return std::nullopt;
    unsigned n = 0;
    for (char c : port.substr(1)) {
      if (!isDigit(c)) return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // Five digits reach 99999 at most, so n cannot overflow before this test.
    if (n > 65535) return std::nullopt;
    out.port = n;
  }
  out.host = std::string(host);
  out.hostIsIp = isIpLiteral(out.host);
  return out;
}

bool isUrlOnHost(std::string_view url, std::string_view ip) {
  auto parts = readHttpUrl(url);
  // A host name never matches, because sameAddress needs a literal on both sides.
  return parts && !parts->hasUserInfo && sameAddress(parts->host, ip);
}

std::optional<std::string> onvifDeviceServiceUrl(std::string_view address) {
  static constexpr std::string_view kPath = "/onvif/device_service";
  if (isIpLiteral(address)) {
    const bool v6 = address.find(':') != std::string_view::npos;
    return "http://" + (v6 ? "[" + std::string(address) + "]" : std::string(address)) + std::string(kPath);
  }
  const bool hasScheme = address.find("://") != std::string_view::npos;
  const std::string url = hasScheme ? std::string(address) : "http://" + std::string(address);
  auto parts = readHttpUrl(url);
  if (!parts || !parts->hostIsIp || parts->hasUserInfo) return std::nullopt;
  if (parts->pathAndQuery.empty() || parts->pathAndQuery == "/") {
    std::string_view authority(url);
    authority.remove_suffix(parts->pathAndQuery.size());
    return std::string(authority) + std::string(kPath);
  }
  // Without a scheme only "address:port" is the installer's form; a path there is nobody's.
  if (!hasScheme) return std::nullopt;
  return url;
}

std::string cameraUrl(std::string_view text) {
  text = text.substr(0, text.find('#'));
  const std::size_t schemeEnd = text.find("://");
  // Square brackets belong to an IPv6 host only; elsewhere they are escaped.
  const std::size_t authorityEnd =
      schemeEnd == std::string_view::npos ? 0 : text.find_first_of("/?", schemeEnd + 3);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // With a scheme but no path or query, authorityEnd is npos and all the text counts as
    // authority; without a scheme it is 0 and none does.
    const bool inAuthority = i < authorityEnd;
    if (c == '%') {
      // A complete escape such as %2F stays, so encoded values are not escaped twice; a stray % is
      // escaped itself, so "100%" ends as 100%25.
      if (i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) out.push_back('%');
      else appendEscaped(out, c);
    } else if (isUnreserved(c) || std::string_view(":/?@!$&'()*+,;=").find(static_cast<char>(c)) !=
                                      std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if ((c == '[' || c == ']') && inAuthority) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  // Checked after escaping, on the text that is returned; the message carries it only in masked
  // form.
  if (!readHttpUrl(out)) throw std::invalid_argument("Invalid URL: " + CommonUtils::maskSensitiveData(out));
  return out;
}

std::string cameraUrlWithIpHost(std::string_view text) {
  std::string url = cameraUrl(text);
  // cameraUrl has thrown for a text that readHttpUrl cannot read, so the optional holds a value
  // here.
  if (!readHttpUrl(url)->hostIsIp) throw CustomError("Invalid parameter");
  return url;
}

}  // namespace cvm::kapi
