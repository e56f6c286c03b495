#include "core/camera/camera_setting_ops.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include <cctype>
#include <stdexcept>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_records.hpp"
#include "util/text_codec.hpp"

namespace cvm::kapi {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

}  // namespace

bool isIpLiteral(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void requireIpLiteral(std::string_view ip) {
  if (!isIpLiteral(ip)) throw CustomError("Invalid parameter");
}

std::string encodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) out.push_back(ch);
    else appendEscaped(out, c);
  }
  return out;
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
    const bool inAuthority = i < authorityEnd;
    if (c == '%') {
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
  auto parsed = boost::urls::parse_uri(out);
  if (!parsed) throw std::invalid_argument("Invalid URL: " + CommonUtils::maskSensitiveData(out));
  const std::string scheme = text::toLower(parsed->scheme());
  // Boost.URL 1.81 reads "host:80:443/x" as port 80 and path ":443/x"; a path after an authority
  // must begin with "/".
  const auto path = parsed->encoded_path();
  const bool badPort = parsed->has_port() && (parsed->port().empty() || parsed->port().size() > 5 ||
                                              std::stoul(std::string(parsed->port())) > 65535);
  if ((scheme != "http" && scheme != "https") || parsed->encoded_host().empty() ||
      (!path.empty() && path.front() != '/') || badPort)
    throw std::invalid_argument("Invalid URL: " + CommonUtils::maskSensitiveData(out));
  return out;
}

std::string cameraUrlWithIpHost(std::string_view text) {
  std::string url = cameraUrl(text);
  auto parsed = boost::urls::parse_uri(url);
  const auto type = parsed->host_type();
  if (type != boost::urls::host_type::ipv4 && type != boost::urls::host_type::ipv6) throw CustomError("Invalid parameter");
  return url;
}

Task<std::shared_ptr<CameraAuthorization>> requireRecord(std::string mac) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) throw CustomError("No camera settings found");
  co_return record;
}

CameraLogin loginOf(const CameraAuthorization& record) { return CameraLogin{record.userName, record.password}; }

Task<CameraLogin> defaultCameraLogin() {
  CameraLogin login = co_await PreferenceHelper::getFallbackCameraLogin();
  co_return login;
}

Task<CameraLogin> loginOrDefault(std::string mac) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (record) co_return loginOf(*record);
  CameraLogin login = co_await defaultCameraLogin();
  co_return login;
}

Task<std::string> sharedSenderUrl(std::string mac, std::string ip, std::string_view pathAndQuery) {
  std::string path(pathAndQuery);
  std::string base = co_await CommonUtils::getBaseUrl(std::move(mac), std::move(ip));
  co_return cameraUrl(base + path);
}

std::string urlB1(const CameraAuthorization& record, std::string_view ip, std::string_view pathAndQuery) {
  requireIpLiteral(ip);
  return cameraUrl(record.builderUrl(std::string(ip), "/kAPI/" + std::string(pathAndQuery)));
}

std::string urlB2(const CameraAuthorization& record, std::string_view pathAndQuery) {
  requireIpLiteral(record.hostName.value_or(""));
  return cameraUrl(record.buildUrl("/kAPI/" + std::string(pathAndQuery)));
}

std::string urlB3(const CameraAuthorization& record, std::string_view ip, std::string_view pathAndQuery) {
  requireIpLiteral(ip);
  return cameraUrl(record.buildUrlIpAddress(std::string(ip), "/kAPI/" + std::string(pathAndQuery)));
}

std::string replyText(const net::HttpResponse& response) {
  std::string charset;
  if (auto type = response.headers.get("content-type")) {
    const std::string lower = text::toLower(*type);
    if (auto at = lower.find("charset="); at != std::string::npos) {
      std::string_view v = std::string_view(lower).substr(at + 8);
      v = v.substr(0, v.find(';'));
      v = text::trim(v);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      charset = std::string(v);
    }
  }
  const std::string& body = response.body;
  if (charset == "utf-8" || charset == "utf8") {
    if (auto bad = text::invalidUtf8Offset(body))
      throw std::runtime_error("Invalid UTF-8 data at byte " + std::to_string(*bad));
    return body;
  }
  if (charset == "us-ascii" || charset == "ascii") {
    for (std::size_t i = 0; i < body.size(); ++i)
      if (static_cast<unsigned char>(body[i]) > 0x7F)
        throw std::runtime_error("Invalid US-ASCII data at byte " + std::to_string(i));
    return body;
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") return text::latin1ToUtf8(body);
  // No charset (or one we do not know): UTF-8 when it reads as such; ISO 8859-1 otherwise.
  return text::isValidUtf8(body) ? body : text::latin1ToUtf8(body);
}

Task<FetchResult> fetchThrough(AuthLoggingHttpClient& client, net::HttpRequest request) {
  net::HttpResponse response;
  try {
    response = co_await client.send(std::move(request));
  } catch (const std::exception& e) {
    co_return FetchResult::failure("Error: " + failureText(e));
  }
  if (response.status != 200) co_return FetchResult::failure("Failed to fetch data: " + std::to_string(response.status));
  try {
    co_return FetchResult::success(replyText(response));
  } catch (const std::exception& e) {
    co_return FetchResult::failure("XML Parsing Error: " + failureText(e));
  }
}

Task<FetchResult> fetch(CameraLogin login, net::HttpRequest request, net::FetchOptions options) {
  AuthLoggingHttpClient client(std::move(login.userName), std::move(login.password), options);
  FetchResult result = co_await fetchThrough(client, std::move(request));
  co_return result;
}

Task<FetchResult> fetchGet(CameraLogin login, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  net::FetchOptions options = net::cameraFetchOptions();
  FetchResult result = co_await fetch(std::move(login), std::move(request), options);
  co_return result;
}

bool bodyReportsError(std::string_view body) {
  if (body.find("Error 400") != std::string_view::npos || body.find("Error 500") != std::string_view::npos) return true;
  for (std::size_t at = 0; at < body.size();) {
    auto nl = body.find('\n', at);
    std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (text::trim(line).starts_with("[Error")) return true;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

Reply invalidDataReply() { return CommonUtils::parseErrorHandling("Invalid data"); }

Reply dispatch(const FetchResult& result, const std::function<Reply(const std::string&)>& onSuccess) {
  if (result.isError()) return CommonUtils::parseErrorHandling(result.error());
  try {
    return onSuccess(result.value());
  } catch (const std::exception& e) {
    return CommonUtils::handleCatchErrors(e);
  }
}

KeyNormaliser regexKeyNormaliser(std::string pattern, std::string replacement) {
  auto re = std::make_shared<RE2>(pattern);
  if (!re->ok()) throw std::invalid_argument("Invalid key pattern: " + pattern);
  return [re, replacement = std::move(replacement)](const std::string& key) {
    std::string out = key;
    RE2::GlobalReplace(&out, *re, replacement);
    return out;
  };
}

Reply keyValueReply(const std::string& body, const std::optional<KeySet>& keys, const KeyNormaliser& normalise) {
  try {
    if (bodyReportsError(body)) return invalidDataReply();
    Json out = Json::object();
    out["status"] = true;
    // Keys are normalised line by line, so lines whose keys normalise alike merge in reply order.
    for (auto& [key, value] : CommonUtils::parseStrictPairs(body, normalise)) {
      if (keys && !keys->contains(key)) continue;
      out[key] = value;
    }
    return Reply::json(out, 200);
  } catch (const std::exception& e) {
    return CommonUtils::handleCatchErrors(e);
  }
}

Reply statusReply(const std::string& body) {
  if (bodyReportsError(body)) return invalidDataReply();
  return Reply::json(Json{{"status", true}}, 200);
}

}  // namespace cvm::kapi
