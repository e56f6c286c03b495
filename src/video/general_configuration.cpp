/*
 * Moves a camera, reads and sets its product name, and keeps the group names that live in the
 * application's own store. Movement and product-name requests go to the camera; the group of a
 * camera is a field of its stored record, found by MAC. fetchresult() joins the two sides, turning
 * a camera reply into pairs and adding the stored group, so whatever must show in the reply has to
 * be stored before it runs.
 */
#include "video/general_configuration.hpp"

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "core/settings/preference_helper.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

KapiQuery continuousMove() { return KapiQuery("ptzfi.cgi").add("action", "ContinuousMove"); }

// Serves both ptrControl and ptrRotateStop: the move is continuous, so a speed of 0 is what ends
// it. The request goes to the address in camera.ip(), while ptzControl and the product name build
// theirs from the record alone.
Task<Result<OrderedPairs>> rotate(CameraTarget camera, int speed) {
  auto query = continuousMove();
  query.add("lensrotatesp", std::to_string(speed)).add("ImageSourceId", "1").add("RegionId", "1");
  FetchResult result = co_await kapi::fetchGet(camera.login(), kapi::urlB3(camera.record(), camera.ip(), query));
  co_return kapi::echoedValues(std::move(result));
}

// Replaces the value of an existing key in place, so the order is kept and no key appears twice
// because of this call; a new key goes to the end.
void put(OrderedPairs& pairs, const std::string& key, std::string value) {
  for (auto& [k, v] : pairs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  pairs.emplace_back(key, std::move(value));
}

}  // namespace

Task<Result<OrderedPairs>> GeneralConfiguration::ptrRotateStop(CameraTarget camera) {
  return rotate(std::move(camera), 0);
}

Task<Result<OrderedPairs>> GeneralConfiguration::ptrControl(CameraTarget camera, int speed) {
  return rotate(std::move(camera), speed);
}

Task<Result<OrderedPairs>> GeneralConfiguration::ptzControl(CameraTarget camera, std::string pan, std::string tilt,
                                                            std::string zoom) {
  auto query = continuousMove();
  query.add("pansp", pan).add("tiltsp", tilt).add("zoomsp", zoom).add("ImageSourceId", "1");
  FetchResult sent = co_await kapi::fetchGet(camera.login(), kapi::urlB2(camera.record(), query));
  // The reply is judged as the answer to an update before its pairs are read, so fetchresult()
  // receives a result that already reflects that check.
  FetchResult result = kapi::judgeReply(std::move(sent), kapi::ReplyTo::update);
  Result<OrderedPairs> reply = co_await fetchresult(camera.mac(), std::move(result));
  co_return reply;
}

Task<Result<OrderedPairs>> GeneralConfiguration::fetchresult(std::string mac, FetchResult result) {
  Result<OrderedPairs> pairs = co_await kapi::keyValuesOf(std::move(result));
  // A failed reply is returned as it is, without reading the store or adding a group.
  if (pairs.isError()) co_return pairs;
  OrderedPairs out = std::move(pairs).value();
  // Read again: a group stored since the request was sent (postProductName) belongs in the reply.
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (record && record->grouping) put(out, "groupingName", *record->grouping);
  co_return out;
}

// Empty in two cases that the caller cannot tell apart: no record for this MAC, or a record
// without a group.
Task<std::optional<std::string>> GeneralConfiguration::getGroupingName(std::string mac) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) co_return std::nullopt;
  co_return record->grouping;
}

// Loads the whole record, changes one field and saves it back, so the other settings are kept.
// False means there is no record, and none is created; a failure of the store leaves as an
// exception.
Task<bool> GeneralConfiguration::saveGroupingName(std::string mac, std::string group) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) co_return false;
  record->grouping = std::move(group);
  co_await PreferenceHelper::saveCameraAuthorization(record);
  co_return true;
}

// Turns both outcomes of saveGroupingName into results: an exception becomes "Invalid data format:
// " with its text, and a missing record becomes a badInput failure.
Task<Result<Done>> GeneralConfiguration::postGroupingName(std::string mac, std::string group) {
  bool stored = false;
  std::optional<std::string> failure;
  try {
    stored = co_await saveGroupingName(std::move(mac), std::move(group));
  } catch (const std::exception& e) {
    failure = "Invalid data format: " + failureText(e);
  }
  if (failure) co_return Result<Done>::failure(std::move(*failure));
  if (!stored) co_return Result<Done>::failure("No camera settings found", FailureKind::badInput);
  co_return Done{};
}

Task<FetchResult> GeneralConfiguration::productNameXML(const CameraTarget& camera, std::optional<kapiMethod> method,
                                                       std::optional<std::string> value) {
  // An empty method compares unequal to post, so passing nullopt selects the read. An update
  // without a value sends an empty name.
  auto query = method == kapiMethod::post ? KapiQuery::update().add("System.FriendlyName", value.value_or(""))
                                          : KapiQuery::read("System.FriendlyName");
  FetchResult result = co_await kapi::fetchGet(camera.login(), kapi::urlB2(camera.record(), query));
  co_return result;
}

Task<Result<OrderedPairs>> GeneralConfiguration::getProductName(CameraTarget camera) {
  FetchResult result = co_await productNameXML(camera, std::nullopt, std::nullopt);
  Result<OrderedPairs> reply = co_await fetchresult(camera.mac(), std::move(result));
  co_return reply;
}

Task<Result<OrderedPairs>> GeneralConfiguration::postProductName(CameraTarget camera, std::string friendlyName,
                                                                 std::string groupName) {
  FetchResult sent = co_await productNameXML(camera, kapiMethod::post, std::move(friendlyName));
  FetchResult result = kapi::judgeReply(std::move(sent), kapi::ReplyTo::update);
  // Runs after the camera has answered, whatever the answer was, so the group is stored even when
  // the name update failed. It must precede fetchresult(), which reads the record again and would
  // otherwise report the old group. Without a record nothing is stored, and the reply carries no
  // group from here.
  co_await saveGroupingName(camera.mac(), std::move(groupName));
  Result<OrderedPairs> reply = co_await fetchresult(camera.mac(), std::move(result));
  co_return reply;
}

Task<std::vector<std::string>> GeneralConfiguration::getGroupNameList() {
  auto names = co_await PreferenceHelper::getGroupNameList();
  // No stored list is treated as an empty one, so callers get a list in either case.
  co_return names.value_or(std::vector<std::string>{});
}

Task<void> GeneralConfiguration::saveGroupName(std::string name) {
  co_await PreferenceHelper::saveGroupName(std::move(name));
}

}  // namespace cvm
