/*
 * Builds the camera CGI queries for object tracking, detection rules and redaction, sends them and
 * turns the replies into typed results. Document reads go through analytics::readDocument with one
 * of the small reader functions below, which may throw to report an unreadable body. Key=value
 * replies mostly pass through analytics::mappedPairs, which renames keys or drops them, while rule
 * writes and redaction updates only report whether the camera accepted them. Nothing is kept
 * between calls: the caller passes the engine number each time, and can learn it first from one of
 * the two engine lookups.
 */
#include "analytics/ai_object_detection.hpp"

#include <map>

#include "analytics/analytics_common.hpp"
#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "util/text_codec.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

// The engines whose status answers under engine 3's keys, and those that a rule deletion reports.
const std::vector<std::string> kTrackingEngines{"3", "6", "9", "12", "7", "11", "15"};
const std::vector<std::string> kRuleEngines{"3", "6", "9", "12"};

// Engine 6 with "Enabled" gives "Analytics.Engine.6.Enabled".
std::string engineKey(long long engine, std::string_view setting) {
  return "Analytics.Engine." + std::to_string(engine) + "." + std::string(setting);
}

// The std::move takes the query out of the temporary before that temporary ends with the return
// statement.
KapiQuery analyticsCgi(std::string_view action, long long engine) {
  return std::move(KapiQuery("analytics.cgi").add("action", action).add("EngineID", std::to_string(engine)));
}

// The engine whose "Name" is ObjectTrackingEngineV2 among the "Analytics.Engine.<n>.<setting>" lines;
// engines in order of first appearance, the last such engine wins.
std::optional<std::string> trackingEngine(std::string_view body) {
  // A vector keeps the order in which engines arrive; a map keyed by the number's text would sort
  // "10" before "2" and could change which engine wins.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> engines;
  for (std::string_view line : text::split(body, '\n')) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(text::trim(line.substr(0, eq)));
    std::string value(text::trim(line.substr(eq + 1)));
    // Quotes go before the value is stored, so that Name="ObjectTrackingEngineV2" equals the plain
    // text compared below.
    std::erase(value, '"');
    if (!key.starts_with("Analytics.Engine.")) continue;
    const auto parts = text::split(key, '.');
    // "Analytics.Engine.1.Name" splits into four parts, the engine number at index 2 and the
    // setting at index 3; a key with fewer parts names no setting.
    if (parts.size() < 4) continue;
    auto engine = std::find_if(engines.begin(), engines.end(), [&](const auto& e) { return e.first == parts[2]; });
    // insert may move the vector's storage, so the iterator it returns replaces the old one before
    // it is used.
    if (engine == engines.end()) engine = engines.insert(engines.end(), {parts[2], {}});
    engine->second[parts[3]] = std::move(value);
  }
  // Names are compared only after all lines are gathered, and Name alone decides: an engine whose
  // Enabled is off is found too.
  std::optional<std::string> found;
  for (const auto& [engine, settings] : engines)
    if (auto name = settings.find("Name"); name != settings.end() && name->second == "ObjectTrackingEngineV2") found = engine;
  return found;
}

// The group's Count serves as the index of the engine to report: if
// ResourceGroup.2.AnalyticsEngine.Count is 3, the value of ResourceGroup.2.AnalyticsEngine.3.Id is
// answered as "resourceGroup2". A group without a Count, or without an Id at that index, is left
// out.
OrderedPairs resourceGroups(const OrderedPairs& pairs) {
  // Gives the first pair with the key. The pointer reaches into `pairs`, which stays unchanged
  // while it is in use.
  auto find = [&](const std::string& key) -> const std::string* {
    for (const auto& [k, v] : pairs)
      if (k == key) return &v;
    return nullptr;
  };
  OrderedPairs out;
  for (int g = 1; g <= 4; ++g) {
    const std::string group = "ResourceGroup." + std::to_string(g) + ".AnalyticsEngine.";
    const std::string* count = find(group + "Count");
    if (!count) continue;
    if (const std::string* id = find(group + *count + ".Id")) out.emplace_back("resourceGroup" + std::to_string(g), *id);
  }
  return out;
}

// A plain function that returns the sender's task, not a coroutine. The callers hold the camera in
// their own coroutine frames until that task has been awaited.
Task<FetchResult> postRule(const CameraTarget& camera, KapiQuery query, std::string rule) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = kapi::urlB1(camera.record(), camera.ip(), query);
  request.headers.add("Content-Type", "application/xml");
  setUtf8Body(request, std::move(rule));
  return kapi::fetch(camera.login(), std::move(request));
}

// A body without a tracking engine is still a success: the id stays empty and is answered as null.
TrackingEngine engineOf(const std::string& body) { return TrackingEngine{trackingEngine(body)}; }
ClassificationLabels labelsOf(const std::string& body) { return ClassificationLabels{analytics::readClassificationLabels(body)}; }
DetectionRules rulesOf(const std::string& body) { return DetectionRules{analytics::readDetectionRules(body)}; }
// Unlike a missing tracking engine, a missing line of valid types is an error. readDocument
// catches the exception and fails with "Invalid data format: Exception: Key not found in the
// data".
RedactionClasses classesOf(const std::string& body) {
  auto line = AIObjectDetection::extractSpecificLine(body);
  if (!line) throw std::runtime_error("Exception: Key not found in the data");
  return RedactionClasses{AIObjectDetection::extractValuesArray(*line)};
}
constexpr const char* kInvalidData = "Invalid data format: ";

// The parameters are taken by value because the update functions below are not coroutines: they
// return this task at once, and their own locals are gone by the time it finishes. An empty image
// source leaves the ImageSourceId parameter out of the request.
Task<Result<Done>> redactionUpdate(CameraTarget camera, KapiQuery query, std::string imageSourceId) {
  if (!imageSourceId.empty()) query.add("ImageSourceId", imageSourceId);
  FetchResult result = co_await analytics::getAtRequestAddress(camera, query);
  co_return kapi::accepted(result);
}

}  // namespace

// ---- engines and status ----

Task<Result<TrackingEngine>> AIObjectDetection::getGroupSingleCamera(CameraTarget camera) {
  KapiQuery query = KapiQuery("element.cgi").add("action", "Read");
  // One request asks for all eight settings. trackingEngine files each line under its engine
  // before it looks at names, so 4.Enabled standing ahead of 4.Name makes no difference.
  for (const char* setting : {"1.Name", "1.Enabled", "2.Name", "2.Enabled", "3.Name", "3.Enabled", "4.Enabled", "4.Name"})
    query.add("group", std::string("Analytics.Engine.") + setting);
  FetchResult result = co_await analytics::getShared(camera, query);
  auto reading = analytics::readDocument<TrackingEngine>(std::move(result), engineOf, kInvalidData);
  co_return co_await std::move(reading);
}

Task<Result<OrderedPairs>> AIObjectDetection::getMultisensorEngineIdDetail(CameraTarget camera) {
  const auto query = KapiQuery("element.cgi").add("action", "read").addLiteral("group", "ResourceGroup.*");
  FetchResult result = co_await analytics::getAtRequestAddress(camera, query);
  Result<OrderedPairs> read = co_await kapi::keyValuesOf(std::move(result));
  // Only a successful read reaches resourceGroups; if no group names an engine, the answer is an
  // empty list and not a failure.
  co_return std::move(read).then(resourceGroups);
}

// The image source plays no part; the engine number alone selects the keys. For engine 6 the
// camera is asked for Analytics.Engine.6.Enabled and the caller finds the value under
// Analytics.Engine.3.Enabled.
Task<Result<OrderedPairs>> AIObjectDetection::getAnalyticsStatus(CameraTarget camera, std::string, long long engine) {
  const auto query = KapiQuery::read(engineKey(engine, "Enabled")).add("group", engineKey(engine, "MinConfidence"));
  FetchResult result = co_await analytics::getAtStoredAddress(camera, query);
  co_return analytics::mappedPairs(std::move(result), kapi::ReplyTo::read,
                                   analytics::engineThreeKeys(kTrackingEngines, {"Enabled", "MinConfidence"}));
}

Task<Result<OrderedPairs>> AIObjectDetection::updateAnalyticsStatus(CameraTarget camera, std::string value, std::string,
                                                                    long long engine) {
  const auto query = KapiQuery::update().add(engineKey(engine, "Enabled"), value);
  FetchResult result = co_await analytics::getAtRequestAddress(camera, query);
  // The mapper filters only the answer. By now the request has gone out for whatever engine was
  // given, so a missing pair does not mean that nothing was sent.
  co_return analytics::mappedPairs(std::move(result), kapi::ReplyTo::update,
                                   analytics::engineThreeKeys(kTrackingEngines, {"Enabled"}));
}

Task<Result<OrderedPairs>> AIObjectDetection::updateAIObjectDetectionMinConfidence(CameraTarget camera, std::string value,
                                                                                   std::string imageSourceId,
                                                                                   long long engine) {
  const auto query = KapiQuery::update()
                         .add(engineKey(engine, "MinConfidence"), value)
                         .add("ImageSourceId", imageSourceId.empty() ? "1" : imageSourceId);
  FetchResult result = co_await analytics::getShared(camera, query);
  // No key mapping here: a pair for engine 6 keeps its 6, so callers can't look for engine 3's key
  // as they do after a status update.
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::update);
}

// ---- classifications and rules ----

Task<Result<ClassificationLabels>> AIObjectDetection::getAIObjectType(CameraTarget camera, std::string, long long engine) {
  // The same Read action serves labels and rules. Without a RuleID the body is read for
  // classification labels; getAIObjectClassification adds RuleID "*" and reads rules.
  const auto query = analyticsCgi("Read", engine);
  FetchResult result = co_await analytics::getAtRequestAddress(camera, query);
  auto reading = analytics::readDocument<ClassificationLabels>(std::move(result), labelsOf, kInvalidData);
  co_return co_await std::move(reading);
}

Task<Result<DetectionRules>> AIObjectDetection::getAIObjectClassification(CameraTarget camera, std::string,
                                                                          long long engine) {
  const auto query = std::move(analyticsCgi("Read", engine).addLiteral("RuleID", "*"));
  FetchResult result = co_await analytics::getAtRequestAddress(camera, query);
  auto reading = analytics::readDocument<DetectionRules>(std::move(result), rulesOf, kInvalidData);
  co_return co_await std::move(reading);
}

Task<Result<Done>> AIObjectDetection::createNewRule(CameraTarget camera, std::string rule, std::string, long long engine) {
  // The task is built from a reference to `camera`, which lives in this coroutine's frame and so
  // outlasts the await.
  auto exchange = postRule(camera, analyticsCgi("Create", engine), std::move(rule));
  FetchResult result = co_await std::move(exchange);
  co_return kapi::accepted(result);
}

Task<Result<Done>> AIObjectDetection::updateRule(CameraTarget camera, std::string rule, std::string ruleId, std::string,
                                                 long long engine) {
  // The rule's id travels in the URL and its text in the body, so the two are passed on
  // separately.
  auto query = std::move(analyticsCgi("Update", engine).add("RuleID", ruleId));
  auto exchange = postRule(camera, std::move(query), std::move(rule));
  FetchResult result = co_await std::move(exchange);
  co_return kapi::accepted(result);
}

Task<Result<OrderedPairs>> AIObjectDetection::deleteAIObjectClassification(CameraTarget camera, std::string ruleId,
                                                                           std::string, long long engine) {
  const auto query = std::move(analyticsCgi("Delete", engine).add("RuleID", ruleId));
  FetchResult result = co_await analytics::getAtRequestAddress(camera, query);
  // The reply is judged as one to an update. Only Enabled of engines 3, 6, 9 and 12 is kept; a
  // pair for engine 7, 11 or 15 is dropped here, though the status calls keep it.
  co_return analytics::mappedPairs(std::move(result), kapi::ReplyTo::update, analytics::engineThreeKeys(kRuleEngines, {"Enabled"}));
}

// ---- redaction ----

Task<Result<OrderedPairs>> AIObjectDetection::getSteamDetection(CameraTarget camera, std::string imageSourceId) {
  auto query = KapiQuery::read("PrivacyZone");
  if (!imageSourceId.empty()) query.add("ImageSourceId", imageSourceId);
  FetchResult result = co_await analytics::getAtRequestAddress(camera, query);
  // Only this one key is renamed, and only in the answer: updateMinConfidence must go on writing
  // the camera's own spelling, MinConfidence. Other keys pass unchanged.
  co_return analytics::mappedPairs(std::move(result), kapi::ReplyTo::read, [](const std::string& key) {
    return key == "PrivacyZone.Redaction.Class.1.MinConfidence" ? "PrivacyZone.Redaction.Class.1.MinimumConfidence" : key;
  });
}

Task<Result<RedactionClasses>> AIObjectDetection::getSteamReaction(CameraTarget camera) {
  // The explain reply is searched for the line of valid types, whose "|"-separated values become
  // the class names.
  const auto query = KapiQuery("element.cgi").add("action", "explain").add("group", "PrivacyZone.Redaction.Class.1");
  FetchResult result = co_await analytics::getAtRequestAddress(camera, query);
  auto reading = analytics::readDocument<RedactionClasses>(std::move(result), classesOf, kInvalidData);
  co_return co_await std::move(reading);
}

Task<Result<Done>> AIObjectDetection::updateRedactionClass(CameraTarget camera, std::string value, std::string imageSourceId) {
  // Here the image source becomes the class number in the key: "2" writes
  // PrivacyZone.Redaction.Class.2.Type. The empty text passed on keeps ImageSourceId out of the
  // query.
  auto query = KapiQuery::update().add("PrivacyZone.Redaction.Class." + imageSourceId + ".Type", value);
  return redactionUpdate(std::move(camera), std::move(query), "");
}

Task<Result<Done>> AIObjectDetection::updateMinConfidence(CameraTarget camera, std::string value) {
  auto query = KapiQuery::update().add("PrivacyZone.Redaction.Class.1.MinConfidence", value);
  return redactionUpdate(std::move(camera), std::move(query), "");
}

Task<Result<Done>> AIObjectDetection::updateSteam1Strength(CameraTarget camera, std::string value, std::string imageSourceId) {
  // The stream number is fixed in the key; the image source goes separately, as a parameter.
  auto query = KapiQuery::update().add("PrivacyZone.Redaction.Stream.1.Strength", value);
  return redactionUpdate(std::move(camera), std::move(query), imageSourceId);
}

Task<Result<Done>> AIObjectDetection::updateSteam2Strength(CameraTarget camera, std::string value, std::string imageSourceId) {
  auto query = KapiQuery::update().add("PrivacyZone.Redaction.Stream.2.Strength", value);
  return redactionUpdate(std::move(camera), std::move(query), imageSourceId);
}

Task<Result<Done>> AIObjectDetection::updateSteam1Detection(CameraTarget camera, std::string value, std::string imageSourceId) {
  // Both stream switches write the same Facedetect.1.Enabled, so the later call of the two decides
  // its value.
  auto query = KapiQuery::update().add("PrivacyZone.Redaction.Stream.1.Enabled", value).add("Facedetect.1.Enabled", value);
  return redactionUpdate(std::move(camera), std::move(query), imageSourceId);
}

Task<Result<Done>> AIObjectDetection::updateSteam2Detection(CameraTarget camera, std::string value, std::string imageSourceId) {
  auto query = KapiQuery::update().add("PrivacyZone.Redaction.Stream.2.Enabled", value).add("Facedetect.1.Enabled", value);
  return redactionUpdate(std::move(camera), std::move(query), imageSourceId);
}

std::optional<std::string> AIObjectDetection::extractSpecificLine(std::string_view text) {
  for (std::string_view line : text::split(text, '\n')) {
    // Trimming comes before the prefix test, so that leading blanks do not hide the line.
    line = text::trim(line);
    if (line.starts_with("PrivacyZone.Redaction.Class.1.Type.Valid")) return std::string(line);
  }
  return std::nullopt;
}

// A line ending in Type.Valid="a|b" gives "a" and "b". Without an "=" the whole line is split.
// Each part is copied into the result, since `values` ends with the function.
std::vector<std::string> AIObjectDetection::extractValuesArray(std::string_view line) {
  const auto eq = line.rfind('=');
  std::string values(eq == std::string_view::npos ? line : line.substr(eq + 1));
  std::erase(values, '"');
  std::vector<std::string> out;
  for (std::string_view part : text::split(values, '|')) out.emplace_back(part);
  return out;
}

}  // namespace cvm
