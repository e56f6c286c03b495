/*
 * Turns the analytics results into JSON replies. Each overload first sends a failure to
 * failureReply; a success becomes a set of named members, except for the whole reply text, which
 * is the body itself.
 */
#include "analytics/analytics_results.hpp"

#include "core/camera/camera_reply.hpp"

namespace cvm {
namespace {

// `members` runs only on success, so the lambdas below can rely on having a value.
template <class T, class F>
Reply answer(const Result<T>& result, F members) {
  if (result.isError()) return failureReply(result.fault());
  return successReply(members(result.value()));
}

}  // namespace

Reply toReply(const Result<TrackingEngine>& result) {
  return answer(result, [](const TrackingEngine& e) {
    // The member is present even without an engine, as null, so clients can tell "none found" from
    // a failed read.
    return Json{{"activeTrackingEngineId", e.id ? Json(*e.id) : Json(nullptr)}};
  });
}

Reply toReply(const Result<ClassificationLabels>& result) {
  return answer(result, [](const ClassificationLabels& c) { return Json{{"classifications", c.labels}}; });
}

Reply toReply(const Result<DetectionRules>& result) {
  return answer(result, [](const DetectionRules& d) {
    Json rules = Json::array();
    for (const auto& rule : d.rules) rules.push_back(toJson(rule));
    return Json{{"rules", std::move(rules)}};
  });
}

Reply toReply(const Result<RedactionClasses>& result) {
  return answer(result, [](const RedactionClasses& c) { return Json{{"data", c.names}}; });
}

Reply toReply(const Result<AudioConfidence>& result) {
  return answer(result, [](const AudioConfidence& c) { return Json{{"confidence", c.value}}; });
}

Reply toReply(const Result<ConfidenceUpdated>& result) {
  return answer(result, [](const ConfidenceUpdated&) { return Json{{"message", "Confidence updated"}}; });
}

Reply toReply(const Result<FaceDetectionSettings>& result) {
  return answer(result, [](const FaceDetectionSettings& f) {
    Json members = Json::object();
    for (const auto& [k, v] : f.settings) members[k] = v;
    // Set after the settings, so it replaces a setting that is itself named "error".
    members["error"] = f.error;
    return members;
  });
}

Reply toReply(const Result<WholeReplyText>& result) {
  if (result.isError()) return failureReply(result.fault());
  // Bypasses successReply: the body is a bare JSON string with status 200.
  return Reply::json(Json(result.value().text), 200);
}

}  // namespace cvm
