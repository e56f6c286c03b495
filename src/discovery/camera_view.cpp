// Zoom, orientation and role at the address kept in the camera's record; the snapshot address at the
// address the request names.
#include "discovery/camera_view.hpp"

#include <map>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "discovery/device_discovery.hpp"
#include "util/text_codec.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

// One GET without headers of its own to the record's address, with the record's login.
Task<FetchResult> atRecord(const CameraTarget& camera, const KapiQuery& query) {
  // Address and login both come from the record, so callers supply only the query. The raw result
  // goes back unjudged, and each operation applies the check that fits its reply.
  FetchResult result = co_await kapi::fetchGet(camera.login(), kapi::urlB2(camera.record(), query));
  co_return result;
}

// Shared by the rotation and snapshot queries; callers may add further parameters to the returned
// query.
KapiQuery explain(std::string group) {
  return KapiQuery("element.cgi").add("action", "explain").add("group", group);
}

// A missing value becomes null, so the key is still present in the reply.
Json orNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <class T>
Reply reply(const Result<T>& result, Json members) {
  // On failure the members are ignored, which is why the callers can pass an empty object.
  if (result.isError()) return failureReply(result.fault());
  return successReply(std::move(members));
}

}  // namespace

Reply toReply(const Result<ZoomValue>& result) {
  // The condition guards value(): the members are built before reply() looks at the result, so a
  // failed one must not be read here.
  return reply(result, result ? Json{{"zoom", orNull(result.value().zoom)}} : Json::object());
}

Reply toReply(const Result<UserRole>& result) {
  return reply(result, result ? Json{{"user", orNull(result.value().user)}, {"level", orNull(result.value().level)}}
                              : Json::object());
}

Reply toReply(const Result<SnapshotAddress>& result) {
  return reply(result, result ? Json{{"snapshot_url", result.value().url}} : Json::object());
}

UserRole readUserRole(std::string_view body) {
  std::map<std::string, std::string, std::less<>> pairs;
  for (const auto& piece : text::split(body, ',')) {
    // Blank pieces, such as the one after a trailing comma, are skipped.
    if (text::trim(piece).empty()) continue;
    auto parts = text::split(piece, '=');
    // A piece must split into exactly a key and a value; "a=b=c" gives three parts and is passed
    // over.
    if (parts.size() != 2) continue;
    // Both sides are trimmed, so "user=x, level=y" yields "level" without its space. A repeated
    // key keeps its last value.
    pairs[std::string(text::trim(parts[0]))] = std::string(text::trim(parts[1]));
  }
  auto get = [&](std::string_view key) -> std::optional<std::string> {
    auto it = pairs.find(key);
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };
  return UserRole{get("user"), get("level")};
}

std::optional<std::string> snapshotUrlOf(std::string_view body, std::string_view snapshotId) {
  // The closing ".URL=" makes the id match whole: id "1" does not pick up a line for
  // "Snapshot.10".
  const std::string prefix = "Snapshot." + std::string(snapshotId) + ".URL=";
  for (const auto& line : text::split(body, '\n')) {
    std::string_view trimmed = text::trim(line);
    if (!trimmed.starts_with(prefix)) continue;
    // Cuts at the line's first "=", so later ones stay in the value: an address ending in "?a=1"
    // comes back complete.
    std::string_view value = text::trim(trimmed.substr(trimmed.find('=') + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

Task<Result<ZoomValue>> DeviceDiscovery::getCameraZoomValue(CameraTarget camera, std::string imageSourceId) {
  auto query = KapiQuery("ptzfi.cgi").add("action", "Status").add("ImageSourceId", imageSourceId);
  FetchResult result = co_await atRecord(camera, query);
  // Narrows the reading to the "zoom" key, which lets the step below take the front pair without
  // checking its name.
  std::optional<KeySet> keys = KeySet{"zoom"};
  Result<OrderedPairs> read = co_await kapi::keyValuesOf(std::move(result), std::move(keys));
  co_return std::move(read).then([](OrderedPairs pairs) {
    // No pair is still a success, with an unset zoom that toReply shows as null.
    return pairs.empty() ? ZoomValue{} : ZoomValue{std::move(pairs.front().second)};
  });
}

Task<Result<Done>> DeviceDiscovery::getCameraZoomSetting(CameraTarget camera, std::string value,
                                                         std::string imageSourceId) {
  auto query = KapiQuery("ptzfi.cgi").add("action", "AbsoluteMove").add("zoom", value).add("ImageSourceId", imageSourceId);
  FetchResult result = co_await atRecord(camera, query);
  // Only acceptance is reported; the new zoom position is not read back.
  co_return kapi::accepted(result);
}

Task<Result<OrderedPairs>> DeviceDiscovery::getCameraFlipAndMirror(CameraTarget camera, std::string imageSourceId) {
  auto query = explain("ImageSource.Sensor.Rotation").add("ImageSourceId", imageSourceId);
  FetchResult result = co_await atRecord(camera, query);
  // Without a key set, unlike the zoom read.
  co_return co_await kapi::keyValuesOf(std::move(result));
}

Task<Result<OrderedPairs>> DeviceDiscovery::getCameraSetting(CameraTarget camera, std::string type,
                                                             std::string imageSourceId) {
  auto query = KapiQuery::update().add("ImageSource.Sensor.Rotation", type).add("ImageSourceId", imageSourceId);
  FetchResult result = co_await atRecord(camera, query);
  // A fetch can succeed and still carry the camera's refusal in its text, so the body is searched
  // before it is read as echoed values. The whole body goes into the error.
  if (result.isSuccess() && result.value().find("Error 400") != std::string::npos)
    co_return Result<OrderedPairs>::failure("XML Parsing Error: " + result.value());
  co_return kapi::echoedValues(std::move(result));
}

Task<Result<UserRole>> DeviceDiscovery::getUserRole(CameraTarget camera) {
  // Asks about the login that is also used for the request, so the role is that of the record's
  // own user.
  auto query = KapiQuery("acctmgmt.cgi").add("action", "read").add("user", camera.login().userName);
  FetchResult reply = co_await atRecord(camera, query);
  // Judged before parsing, because readUserRole accepts any text: a refusal would otherwise pass
  // as a success with neither user nor level.
  const FetchResult result = kapi::judgeReply(std::move(reply), kapi::ReplyTo::read);
  if (result.isError()) co_return result.fault();
  co_return readUserRole(result.value());
}

Task<Result<SnapshotAddress>> DeviceDiscovery::getSnapshotImage(std::string cameraip, std::string mac,
                                                                std::string snapshotId) {
  using R = Result<SnapshotAddress>;
  if (!kapi::isIpLiteral(cameraip)) co_return R::failure("Invalid parameter", FailureKind::badInput);
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  CameraLogin login;
  std::string scheme = "https";
  if (record) {
    // The stored login goes only to the camera's own address.
    if (!record->ip || !kapi::sameAddress(*record->ip, cameraip))
      co_return R::failure("Unexpected error: " + cameraip + " is not the address stored for this camera",
                           FailureKind::badInput);
    login = CameraLogin{record->userName, record->password};
    scheme = record->scheme();
  } else {
    // Without a record the default login is used, and the scheme stays HTTPS.
    login = co_await defaultCameraLogin();
  }
  const auto query = explain("Snapshot." + snapshotId + ".URL");
  std::string body;
  // Set only by the catch. A status other than 200 returns directly from inside the try with its
  // own kind, so this text stands for an exchange that threw and is reported as unreachable.
  std::optional<std::string> error;
  try {
    // No port: the scheme's own, whatever the record's ports.
    const std::string url = kapi::cameraUrl(scheme + "://" + urlHost(cameraip) + "/kAPI/" + query.text());
    // The login is moved away here and must not be used further down.
    AuthLoggingHttpClient client(std::move(login.userName), std::move(login.password));
    net::HttpResponse response = co_await client.get(url);
    if (response.status != 200)
      co_return R::failure("Failed to fetch snapshot metadata: " + std::to_string(response.status),
                           response.status == 401 || response.status == 403 ? FailureKind::loginRefused
                                                                             : FailureKind::cameraError);
    body = kapi::replyText(response);
  } catch (const std::exception& e) {
    error = "Unexpected error: " + failureText(e);
  }
  if (error) co_return R::failure(std::move(*error), FailureKind::unreachable);
  auto url = snapshotUrlOf(body, snapshotId);
  // A value that does not begin with "http", which covers "https" too, is refused; so are an
  // absent line and an empty value.
  if (!url || !url->starts_with("http")) co_return R::failure("Snapshot URL not found or invalid");
  co_return SnapshotAddress{std::move(*url)};
}

}  // namespace cvm
