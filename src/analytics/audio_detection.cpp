/*
 * Reads and changes a camera's audio detection settings and the confidence of its rules. Reads and
 * setting updates go through analytics::getShared, while a changed rule is sent as an XML document
 * by a POST of its own. Only getAudioDetectionData looks up the engine number; the other public
 * operations on settings and rules take it from the caller. Unusable input is refused before a
 * request is made, and a failed step is returned as a failure without going on to the next.
 */
#include "analytics/audio_detection.hpp"

#include "analytics/analytics_common.hpp"
#include "analytics/analytics_xml.hpp"
#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "util/text_codec.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

// Builds full key names, such as "Analytics.Engine.4.Rule.1.Name", because they are matched
// against the keys in the camera's reply.
KeySet settingKeys(long long engine) {
  static constexpr const char* kSettings[] = {
      "Enabled",        "AdvRmsLoud",     "AdvRmsLoud.Valid", "AdvRmsOnset",    "AdvRmsOnset.Valid", "Rule.1.Enabled",
      "Rule.1.Name",    "Rule.2.Enabled", "Rule.2.Name",      "Rule.3.Enabled", "Rule.3.Name",       "Rule.4.Enabled",
      "Rule.4.Name",    "Rule.5.Enabled", "Rule.5.Name",      "Rule.Count",     "Rule.1.Action",     "Rule.2.Action",
      "Rule.3.Action",  "Rule.4.Action",  "Rule.5.Action"};
  KeySet keys;
  for (const char* s : kSettings) keys.insert("Analytics.Engine." + std::to_string(engine) + "." + s);
  return keys;
}

// The action is sent as the caller spells it: "read" for a lookup, "Update" for a change.
KapiQuery ruleQuery(std::string_view action, long long engine, std::string_view ruleId) {
  return std::move(KapiQuery("analytics.cgi").add("action", action).add("EngineID", std::to_string(engine)).add("RuleID", ruleId));
}

AudioConfidence confidenceOf(const std::string& body) { return AudioConfidence{analytics::readAudioConfidence(body)}; }

// The POST of a rule document; the reply's body is read only for an error page.
Task<Result<ConfidenceUpdated>> postRuleDocument(CameraLogin login, std::string url, std::string document) {
  // login, url and document are taken by value, so the coroutine owns them while it waits for the
  // camera.
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("Content-Type", "text/xml");
  setUtf8Body(request, std::move(document));
  AuthLoggingHttpClient client(std::move(login.userName), std::move(login.password));
  net::HttpResponse response;
  try {
    // An exception from the exchange becomes a Failure here and does not leave the coroutine.
    response = co_await client.send(std::move(request));
  } catch (const std::exception& e) {
    co_return Failure{kapi::failureKindOf(e), failureText(e)};
  }
  // Anything but 200 fails, other 2xx codes included: 204 gives "Failed: 204". Codes 401 and 403
  // are set apart as a refused login.
  if (response.status != 200)
    co_return Failure{response.status == 401 || response.status == 403 ? FailureKind::loginRefused : FailureKind::cameraError,
                      "Failed: " + std::to_string(response.status)};
  // Status 200 alone does not prove success, so the body is judged before the update is confirmed.
  const auto judged = kapi::accepted(FetchResult::success(std::move(response.body)));
  if (judged.isError()) co_return judged.fault();
  co_return ConfidenceUpdated{};
}

}  // namespace

Task<Result<long long>> AudioDetection::_getEngineId(CameraTarget camera) {
  const auto query = KapiQuery::read("Stream");
  FetchResult reply = co_await analytics::getShared(camera, query);
  const FetchResult result = kapi::judgeReply(std::move(reply), kapi::ReplyTo::read);
  if (result.isError()) co_return result.fault();
  // The presence of the key decides, not its value: a reply with "Stream.9.Audio.Enabled=no" also
  // selects engine 12.
  co_return result.value().find("Stream.9.Audio.Enabled") != std::string::npos ? 12LL : 4LL;
}

Task<Result<OrderedPairs>> AudioDetection::getAudioDetectionData(CameraTarget camera) {
  // The engine must be known first, as both the requested group and the keys to keep are built
  // from it.
  const Result<long long> engine = co_await _getEngineId(camera);
  if (engine.isError()) co_return engine.fault();
  const auto query = KapiQuery("element.cgi").add("action", "explain").add("group", "Analytics.Engine." + std::to_string(engine.value()));
  FetchResult result = co_await analytics::getShared(camera, query);
  co_return kapi::everyPair(std::move(result), kapi::ReplyTo::read, settingKeys(engine.value()));
}

Task<Result<OrderedPairs>> AudioDetection::getApplyData(CameraTarget camera, AudioDetectionSettings settings,
                                                        long long engine) {
  const std::string prefix = "Analytics.Engine." + std::to_string(engine) + ".";
  // Pointers keep the difference between absent and given without copying the values. They stay
  // valid across the waits because settings is a parameter held by the coroutine.
  std::vector<std::pair<std::string, const std::optional<std::string>*>> assignments{
      {"Enabled", &settings.audioDetectionEnabled}, {"AdvRmsLoud", &settings.advRmsLoud}, {"AdvRmsOnset", &settings.advRmsOnset}};
  for (int i = 0; i < 5; ++i) assignments.emplace_back("Rule." + std::to_string(i + 1) + ".Enabled", &settings.ruleEnabled[i]);
  auto query = KapiQuery::update();
  bool any = false;
  for (const auto& [setting, value] : assignments) {
    // Absent and empty values are left out of the update. With engine 4 and only advRmsLoud 70
    // given, the query carries the single assignment Analytics.Engine.4.AdvRmsLoud=70.
    if (!*value || (*value)->empty()) continue;
    query.add(prefix + setting, **value);
    any = true;
  }
  if (!any) co_return analytics::invalidParameter();
  FetchResult result = co_await analytics::getShared(camera, query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::update);
}

Task<Result<AudioConfidence>> AudioDetection::getConfidenceValue(CameraTarget camera, std::string ruleId, long long engine) {
  const auto query = ruleQuery("read", engine, ruleId);
  FetchResult result = co_await analytics::getShared(camera, query);
  // confidenceOf throws when the document is unusable, and the prefix given here begins the text
  // of that failure.
  auto reading = analytics::readDocument<AudioConfidence>(std::move(result), confidenceOf, "Invalid XML format: ");
  co_return co_await std::move(reading);
}

Task<Result<ConfidenceUpdated>> AudioDetection::getConfidenceValueChange(CameraTarget camera, std::string ruleName,
                                                                         std::string ruleType, std::string ruleId,
                                                                         std::string confidence, long long engine,
                                                                         long long action) {
  // The number is only checked here. The document carries the caller's own text, trimmed, so
  // "50.0" is sent as "50.0" and not reformatted.
  if (!analytics::readDecimal(confidence)) co_return analytics::invalidParameter();
  const auto query = ruleQuery("Update", engine, ruleId);
  std::string url = kapi::urlB3(camera.record(), camera.ip(), query);
  std::string document = analytics::audioRuleDocument(ruleName, ruleType, action, text::trim(confidence));
  auto exchange = postRuleDocument(camera.login(), std::move(url), std::move(document));
  co_return co_await std::move(exchange);
}

}  // namespace cvm
