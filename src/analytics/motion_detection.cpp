/*
 * Builds the camera requests that switch motion detection, set up one region and read both back.
 * An update collects its elements into a single request and reports just whether the camera
 * accepted it. The region read passes its reply through motionKey, which decides the keys that are
 * answered and under what name, while the explanation of Action.Count is returned as unparsed
 * text.
 */
#include "analytics/motion_detection.hpp"

#include "analytics/analytics_common.hpp"
#include "core/camera/camera_setting_ops.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

// Whether "Motion.<digits>." occurs anywhere in the key.
bool namesRegion(std::string_view key) {
  // Each hit is tried in turn, moving on by one character when no number follows. "Motion.12.Mask"
  // has two digits and then a dot, so it counts; "Motion.Count" has no digit and "Motion.3" no
  // closing dot.
  for (auto at = key.find("Motion."); at != std::string_view::npos; at = key.find("Motion.", at + 1)) {
    std::size_t i = at + 7, digits = 0;
    while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i, ++digits;
    if (digits > 0 && i < key.size() && key[i] == '.') return true;
  }
  return false;
}

// Returns the name to answer, or an empty string for a key to leave out.
// "Motion.ImageSourceId.2.Enabled" is no region, since a letter follows "Motion.", and comes back
// without its 2.
std::string motionKey(const std::string& key) {
  if (namesRegion(key) || key == "Motion.Enabled" || key == "Motion.Count") return key;
  if (key.starts_with("Motion.ImageSourceId.") && key.ends_with(".Enabled")) return "Motion.ImageSourceId.Enabled";
  return {};
}

}  // namespace

Task<Result<Done>> MotionDetection::updateMotionDetection(CameraTarget camera, MotionRegion region, std::string motionEnable,
                                                          std::string imageSourceId, bool isBulk) {
  // Tests presence, not content: an empty string counts as given.
  if (!isBulk && !(region.id && region.sensitivity && region.action && region.enabled && region.mask))
    co_return Failure{FailureKind::badInput, "Parameter missing"};
  auto query = KapiQuery::update().add("Motion.Enabled", motionEnable);
  // Without an id no region element can be named, so the other region values are not sent.
  if (region.id) {
    const std::pair<const char*, const std::optional<std::string>*> elements[] = {
        {"Action", &region.action}, {"Enabled", &region.enabled}, {"Mask", &region.mask}, {"Sensitivity", &region.sensitivity}};
    // The table holds pointers to the optionals, so one star tests for presence and two reach the
    // text.
    for (const auto& [element, value] : elements)
      if (*value) query.add("Motion." + *region.id + "." + element, **value);
  }
  if (!imageSourceId.empty()) query.add("Motion.ImageSourceId." + imageSourceId + ".Enabled", motionEnable);
  FetchResult result = co_await analytics::getAtStoredAddress(camera, query);
  co_return kapi::accepted(result);
}

Task<Result<OrderedPairs>> MotionDetection::getMotionDetection(CameraTarget camera, std::string motionId,
                                                               std::string imageSourceId) {
  // Several groups go into one request, so the switch, the count and the region come from the same
  // reply.
  auto query = KapiQuery::read("Motion.Enabled").add("group", "Motion.Count").add("group", "Motion." + motionId);
  if (!imageSourceId.empty()) query.add("group", "Motion.ImageSourceId." + imageSourceId + ".Enabled");
  FetchResult result = co_await analytics::getAtStoredAddress(camera, query);
  co_return analytics::mappedPairs(std::move(result), kapi::ReplyTo::read, motionKey);
}

Task<Result<WholeReplyText>> MotionDetection::getFaultActions(CameraTarget camera) {
  const auto query = KapiQuery("element.cgi").add("action", "explain").add("group", "Action.Count");
  FetchResult reply = co_await analytics::getAtStoredAddress(camera, query);
  FetchResult result = kapi::judgeReply(std::move(reply), kapi::ReplyTo::read);
  if (result.isError()) co_return result.fault();
  co_return WholeReplyText{std::move(result).value()};
}

}  // namespace cvm
