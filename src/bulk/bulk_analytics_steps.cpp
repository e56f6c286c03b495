// The Analytics menu: the detection settings of sensors 1 to 4, one step each, into the report's
// "analytics" section. The camera's object-tracking engine is looked up once, before sensor 1.
#include <string>

#include "bulk/bulk_analytics_api.hpp"
#include "bulk/bulk_run.hpp"

namespace cvm::bulk_steps {
namespace {

using B = BulkList;

constexpr std::size_t kSensorKeys = 11;
static_assert(static_cast<std::size_t>(B::s2motionDetection) == static_cast<std::size_t>(B::motionDetection) + kSensorKeys &&
              static_cast<std::size_t>(B::s4stream2AiPrivacyMaskStrength) ==
                  static_cast<std::size_t>(B::motionDetection) + 4 * kSensorKeys - 1);

// Sensor n's key of a setting given by sensor 1's key.
B keyOf(B sensorOneKey, int sensor) {
  return static_cast<B>(static_cast<std::size_t>(sensorOneKey) + static_cast<std::size_t>(sensor - 1) * kSensorKeys);
}

void step(BulkRun& run, B sensorOneKey, int sensor, bool accepted, std::string_view reportName, Json value) {
  const B key = keyOf(sensorOneKey, sensor);
  run.store(key, accepted);
  run.writeEntry(run.section("analytics"), key, reportName, std::move(value));
}

using Api = BulkAnalyticsAPI;

// The AI privacy mask of stream 1 or 2: its switch, then its strength.
Task<void> maskSteps(BulkRun& run, const BulkPrivacyMask& mask, int sensor, int stream) {
  const std::string n = std::to_string(sensor);
  const std::string name = "aiPrivacyMask.stream" + std::to_string(stream) + "AIPrivacyMask.";
  std::string value = mask.enable ? "1" : "0";
  bool ok = false;
  if (stream == 1) ok = co_await Api::updateSteam1Detection(run, std::move(value), n);
  else ok = co_await Api::updateSteam2Detection(run, std::move(value), n);
  step(run, stream == 1 ? B::stream1AiPrivacyMaskEnable : B::stream2AiPrivacyMaskEnable, sensor, ok,
       " " + name + "enable", mask.enable);
  value = Api::strengthNumber(mask);
  if (stream == 1) ok = co_await Api::updateSteam1Strength(run, std::move(value), n);
  else ok = co_await Api::updateSteam2Strength(run, std::move(value), n);
  // Sensor 1's entry is named after the word, the others' after the number (the word is shown).
  step(run, stream == 1 ? B::stream1AiPrivacyMaskStrength : B::stream2AiPrivacyMaskStrength, sensor, ok,
       name + (sensor == 1 ? "strength" : "strengthNumber"), mask.strength);
}

Task<void> sensorSteps(BulkRun& run, const BulkAnalyticsConfig& s, int sensor, std::optional<std::string> engine) {
  const auto& features = run.data().analytics_managed_feature;
  const std::string n = std::to_string(sensor);
  bool ok = false;
  if (checkFeature(features, "Motion Detection", true)) {
    ok = co_await Api::updateMotionDetection(run, s, n);
    step(run, B::motionDetection, sensor, ok, "motionDetection", s.motion_detection);
  }
  if (checkFeature(features, "Tamper Detection", true)) {
    ok = co_await Api::updateTamperDetection(run, s, n);
    step(run, B::tamperDetection, sensor, ok, "tamperDetection", s.tamper_detection);
  }
  if (checkFeature(features, "Face Detection", true)) {
    ok = co_await Api::updateFaceDetection(run, s, n);
    step(run, B::faceDetection, sensor, ok, "faceDetection", s.face_detection);
  }
  if (checkFeature(features, "AI Object Detection", s.ai_Object_Detection)) {
    const BulkAIObjectDetection& ai = *s.ai_Object_Detection;
    // A sensor whose engine the camera did not name cannot be addressed: its two keys fail unsent.
    ok = false;
    if (engine) {
      std::string value = ai.enable_ai ? "1" : "0";
      ok = co_await Api::updateAnalyticsStatus(run, std::move(value), n, *engine);
    }
    step(run, B::aiObjectDetectionEnable, sensor, ok, "aiObjectDetection enable", ai.enable_ai);
    ok = false;
    if (engine) {
      std::string confidence = Api::confidenceText(ai.minimum_confidence, sensor);
      ok = co_await Api::updateAIObjectDetectionMinConfidence(run, std::move(confidence), n, *engine);
    }
    step(run, B::aiObjectDetectionMinConfidence, sensor, ok, "aiObjectDetection enable", ai.minimum_confidence);
  }
  const BulkAIPrivacyMask* privacy = s.ai_privacy_mask ? &*s.ai_privacy_mask : nullptr;
  if (privacy && checkFeature(features, "Stream Redaction", privacy->stream_redaction)) {
    const StreamRedaction& redaction = *privacy->stream_redaction;
    ok = co_await Api::updateStreamRedaction(run, redaction.redaction_class, n);
    step(run, B::streamRedactionClass, sensor, ok, "redactionClass", redaction.redaction_class);
    std::string confidence = Api::confidenceText(redaction.minimum_confidence, sensor);
    ok = co_await Api::updateMinConfidence(run, confidence);
    // Sensor 1's report shows the whole number that was sent.
    const Json shown = sensor == 1 && confidence.find_first_of(".e") == std::string::npos
                           ? Json(std::stoll(confidence))
                           : Json(redaction.minimum_confidence);
    step(run, B::streamRedactionMinConfidence, sensor, ok, "minimumConfidence", shown);
  }
  if (privacy && checkFeature(features, "Stream1 AI Privacy Mask", privacy->stream1_ai_privacy_mask))
    co_await maskSteps(run, *privacy->stream1_ai_privacy_mask, sensor, 1);
  if (privacy && checkFeature(features, "Stream2 AI Privacy Mask", privacy->stream2_ai_privacy_mask))
    co_await maskSteps(run, *privacy->stream2_ai_privacy_mask, sensor, 2);
}

}  // namespace

Task<void> analyticsMenu(BulkRun& run) {
  // The engine of every sensor (single sensor), or of each sensor by its resource group.
  std::optional<std::string> singleEngine;
  OrderedPairs groups;
  if (run.singleSensor()) {
    const long long engine = co_await Api::getSingleSensorEngineDetail(run);
    singleEngine = std::to_string(engine);
  } else {
    groups = co_await Api::getMultiSensorEngineDetail(run);
  }
  for (int sensor = 1; sensor <= 4; ++sensor) {
    const BulkAnalyticsConfig* s = run.data().analytics.find(sensor);
    if (!s) continue;
    std::optional<std::string> engine = singleEngine;
    if (!run.singleSensor()) {
      const std::string group = "resourceGroup" + std::to_string(sensor);
      for (const auto& [name, id] : groups)
        if (name == group) engine = id;
    }
    co_await sensorSteps(run, *s, sensor, std::move(engine));
  }
}

}  // namespace cvm::bulk_steps
