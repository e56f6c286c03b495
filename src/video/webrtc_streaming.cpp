/*
 * Registers one camera's live view as a path through the relay's HTTP control interface and gives
 * back the path's name. The request's values are checked first, then the stream address is looked
 * up, the held login is put into it, and the result is checked again because it ends up in a
 * command line or a relay source. For a kAPI camera the path is added for a publisher and then
 * changed to carry the transcoder command; otherwise a single add names the address as source. No
 * state is kept here between calls, and a failed step throws.
 */
#include "video/webrtc_streaming.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "core/camera/http_transport.hpp"
#include "core/settings/preference_helper.hpp"
#include "onvif/onvif_configuration.hpp"
#include "util/json.hpp"
#include "util/time_limits.hpp"

namespace cvm {
namespace {

constexpr const char* kMissing = "ip address or mac or image source id missing";
constexpr const char* kNoStreamUrl = "Stream URL cannot be null or empty.";
constexpr const char* kLoginNotInserted =
    "Failed to add authorization to stream URL. Check username/password for invalid characters.";
constexpr const char* kNotRtsp = "Stream URL is not a usable RTSP address.";
constexpr const char* kRefused = "Non-200 response";

// The result points into the caller's text, which must outlive it. For " ab\r" the first kept
// index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2; text of nothing but white space
// gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A whole number, with an optional sign.
std::optional<long long> wholeNumber(std::string_view text) {
  // from_chars reads a leading minus but no plus, so the plus has to go first.
  if (text.starts_with('+')) text.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requiring end to reach the last character refuses trailing text: "3x" parses as 3 but stops
  // one character early.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// True for empty text as well, so an empty image source id passes requireUsableTarget and
// streamUrlOf later reads it as 1.
bool digitsOnly(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string without(std::string_view text, char drop) {
  std::string out;
  for (char c : text)
    if (c != drop) out.push_back(c);
  return out;
}

// The request's values go into relay URLs and the transcoder command: only a MAC, an IP literal
// and an image source id of digits can.
void requireUsableTarget(const std::string& ip, const std::string& mac, const std::string& imageSourceId) {
  kapi::requireIpLiteral(ip);
  if (!kapi::isMacAddress(mac) || !digitsOnly(imageSourceId)) throw CustomError("Invalid parameter");
}

std::string requireStreamUrl(const std::optional<std::string>& url) {
  if (!url || url->empty()) throw CustomError(kNoStreamUrl);
  return *url;
}

// The held login in the address; the result must be an address the relay can be given.
std::string streamUrlWithLogin(const std::string& url, const CameraLogin& login) {
  auto withLogin = WebrtcStreaming::withLogin(url, login);
  if (!withLogin) throw CustomError(kLoginNotInserted);
  if (!WebrtcStreaming::usableStreamUrl(*withLogin)) throw CustomError(kNotRtsp);
  return *withLogin;
}

// A camera without a record gives an empty login, for which withLogin returns the address
// unchanged; a missing record is therefore no failure here.
Task<CameraLogin> heldLogin(std::string mac) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) co_return CameraLogin{};
  co_return CameraLogin{record->userName, record->password};
}

// One control request. The body may hold the camera's password: neither it nor the relay's answer
// is written anywhere.
Task<net::HttpResponse> controlRequest(std::string method, std::string url, std::string body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  net::HttpResponse response = co_await net::fetch(std::move(request));
  co_return response;
}

// Both strings are held by reference across the suspension, so the task must be awaited while they
// live. In addWebrtcPath they sit in its own coroutine frame.
Task<void> patchPath(const std::string& relayControl, const std::string& pathName, std::string body) {
  auto response = co_await controlRequest("PATCH", relayControl + "/v3/config/paths/patch/webrtc/" + pathName,
                                          std::move(body));
  if (WebrtcStreaming::patchAnswer(response.status) != RelayAnswer::accepted) throw CustomError(kRefused);
}

// Adds the path; a path that is already there is changed to the same configuration instead.
Task<void> addPath(const std::string& relayControl, const std::string& pathName, std::string body) {
  // The body is copied here, not moved, because the change request needs the same text again when
  // the path exists.
  auto response =
      co_await controlRequest("POST", relayControl + "/v3/config/paths/add/webrtc/" + pathName, body);
  switch (WebrtcStreaming::addAnswer(response.status, response.body)) {
    case RelayAnswer::accepted:
      co_return;
    case RelayAnswer::alreadyExists:
      co_await patchPath(relayControl, pathName, std::move(body));
      co_return;
    case RelayAnswer::refused:
      throw CustomError(kRefused);
  }
}

}  // namespace

// Equal inputs give an equal name, so a repeated request meets the path already on the relay and
// ends in addPath's change branch.
std::string WebrtcStreaming::getPathName(std::string_view ipAddress, std::string_view mac,
                                         std::string_view imageSourceId) {
  return without(mac, ':') + without(ipAddress, '.') + std::string(imageSourceId);
}

// Count and addresses are asked for in one read because streamUrlOf needs the count to work out
// which address belongs to the image source.
Task<std::string> WebrtcStreaming::_getStreamUrl(std::string mac, std::string ipAddress) {
  auto query = kapi::KapiQuery::read("Stream.Count").addLiteral("group", "Stream.*");
  co_return co_await kapi::sharedSenderUrl(std::move(mac), std::move(ipAddress), std::move(query));
}

// Each line is split at its first "=", so a further "=" inside an address stays in the value. With
// Stream.Count=6 and id 2 the stride is 3 and Stream.6.URL is taken; with a count of 8 the stride
// is 4 and it is Stream.8.URL.
std::optional<std::string> WebrtcStreaming::streamUrlOf(std::string_view body, std::string_view imageSourceId) {
  if (body.find("[Error 400]: param value") != std::string_view::npos) return std::nullopt;
  std::map<std::string, std::string, std::less<>> values;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // A last line without a newline uses up the rest of the body, which ends the loop.
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    const auto eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    // Trimming also takes off the "\r" of CRLF replies. A repeated key keeps its last value.
    values[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  auto count = values.find("Stream.Count");
  if (count == values.end()) return std::nullopt;
  auto streams = wholeNumber(count->second);
  auto n = wholeNumber(imageSourceId.empty() ? "1" : imageSourceId);
  // No camera has more than a handful of image sources; the bound keeps stride x id far from overflow.
  constexpr long long kMaxImageSourceId = 1 << 16;
  // The largest accepted id gives 4 x 65536 = 262144 as stream number.
  if (!streams || !n || *n < 0 || *n > kMaxImageSourceId) return std::nullopt;
  auto url = values.find("Stream." + std::to_string(streamStride(*streams) * *n) + ".URL");
  if (url == values.end()) return std::nullopt;
  return url->second;
}

Task<std::optional<std::string>> WebrtcStreaming::_fetchAndParseStreamUrl(std::string imageSourceId, std::string mac,
                                                                         std::string ipAddress) {
  // mac is copied for this call because the fetch below still needs it.
  std::string url = co_await _getStreamUrl(mac, std::move(ipAddress));
  FetchResult result = co_await CommonUtils::callApiAndXmlResponse(std::move(url), std::move(mac));
  if (result.isError()) throw CustomError(result.error());
  co_return streamUrlOf(result.value(), imageSourceId);
}

std::optional<std::string> WebrtcStreaming::withLogin(std::string_view streamUrl, const CameraLogin& login) {
  if (login.userName.empty() || login.password.empty()) return std::string(streamUrl);
  const auto sep = streamUrl.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = streamUrl.substr(0, sep);
  const bool schemeOk = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                        std::ranges::all_of(scheme, [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
  if (!schemeOk) return std::nullopt;
  const std::string_view rest = streamUrl.substr(sep + 3);
  // The "@" is searched for only before the first "/", "?" or "#", so one in the path or query is
  // left alone. Without these characters the authority runs to the end.
  const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  // The last "@" ends the old login, so an old password that itself holds "@" is removed whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  // Encoding keeps a login's own "@", ":" or "/" from being read as address structure: the
  // password p@s is written as p%40s.
  return std::string(scheme) + "://" + kapi::encodeValue(login.userName) + ":" + kapi::encodeValue(login.password) +
         "@" + std::string(authority) + std::string(rest.substr(authorityEnd));
}

bool WebrtcStreaming::usableStreamUrl(std::string_view streamUrl) {
  std::string lower;
  for (char c : streamUrl.substr(0, 8)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::size_t prefix = lower.starts_with("rtsp://") ? 7 : lower.starts_with("rtsps://") ? 8 : 0;
  if (prefix == 0 || streamUrl.size() == prefix || streamUrl[prefix] == '/') return false;
  return std::ranges::none_of(streamUrl, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '$';
  });
}

// Blanks divide the arguments and the address goes in unquoted, so it must have passed
// usableStreamUrl. The publish address must name the same webrtc/ path that addPath registered. -g
// 30 with -sc_threshold 0 puts a key frame at every 30th frame, -bf 0 leaves out B-frames and -an
// drops the audio.
std::string WebrtcStreaming::transcoderCommand(std::string_view streamUrl, std::string_view pathName) {
  return "ffmpeg -hide_banner -rtsp_transport tcp -fflags nobuffer -flags low_delay -i " + std::string(streamUrl) +
         " -vf format=yuv420p -c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -level 3.1 -bf 0"
         " -g 30 -sc_threshold 0 -b:v 2500k -maxrate 2700k -bufsize 2500k -an -f rtsp rtsp://localhost:8554/webrtc/" +
         std::string(pathName);
}

RelayAnswer WebrtcStreaming::addAnswer(unsigned status, std::string_view body) {
  if (status == 200) return RelayAnswer::accepted;
  // The text has to decide, because status 400 alone does not tell an existing path from a
  // rejected configuration.
  if (status == 400 && body.find("already exists") != std::string_view::npos) return RelayAnswer::alreadyExists;
  return RelayAnswer::refused;
}

std::string WebrtcStreaming::publisherPathBody() {
  return dumpJson(Json{{"source", "publisher"}, {"overridePublisher", true}});
}

std::string WebrtcStreaming::onDemandCommandBody(std::string_view command) {
  return dumpJson(Json{{"runOnDemand", command}, {"runOnDemandRestart", true}});
}

std::string WebrtcStreaming::pulledSourceBody(std::string_view streamUrl) {
  return dumpJson(Json{{"source", streamUrl}, {"sourceOnDemand", true}});
}

Task<std::string> WebrtcStreaming::addWebrtcPath(std::optional<std::string> cameraType,
                                                 std::optional<std::string> imageSourceId,
                                                 std::optional<std::string> ipAddress, std::optional<std::string> mac,
                                                 std::string relayControl) {
  if (!ipAddress || !mac || !imageSourceId) throw CustomError(kMissing);
  // This runs before the name is built and before anything is sent.
  requireUsableTarget(*ipAddress, *mac, *imageSourceId);
  const std::string pathName = getPathName(*ipAddress, *mac, *imageSourceId);
  // Held login of the camera: it goes into the address the relay reads, for either kind of camera.
  if (cameraType == "kAPI") {
    auto found = co_await _fetchAndParseStreamUrl(*imageSourceId, *mac, *ipAddress);
    const std::string url = requireStreamUrl(found);
    CameraLogin login = co_await heldLogin(*mac);
    const std::string source = streamUrlWithLogin(url, login);
    // The path must exist before the command can be put on it by a change. If it already existed,
    // addPath sends this body as a change, and the command follows as a second one.
    co_await addPath(relayControl, pathName, publisherPathBody());
    co_await patchPath(relayControl, pathName, onDemandCommandBody(transcoderCommand(source, pathName)));
  } else {
    auto found = co_await OnvifConfiguration::getStreamUrl(*ipAddress, *mac);
    const std::string url = requireStreamUrl(found);
    CameraLogin login = co_await heldLogin(*mac);
    const std::string source = streamUrlWithLogin(url, login);
    co_await addPath(relayControl, pathName, pulledSourceBody(source));
  }
  // Reached only when the relay accepted the requests; a refusal has already thrown, so no name is
  // returned for it.
  co_await sleepFor(std::chrono::seconds(2));
  co_return pathName;
}

}  // namespace cvm
