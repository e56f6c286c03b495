/*
 * Runs analytics settings as steps of a bulk run and reduces each outcome to true or false. A
 * public method picks a step and its texts; onCamera finds the run's camera and turns exceptions
 * into false; judged performs the operation and applies the step's own test of success. Steps that
 * need no look at the reply go on to update. The engine lookups stand apart: they answer a
 * fallback or an empty list instead of failing.
 */
#include "bulk/bulk_analytics_api.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "analytics/ai_object_detection.hpp"
#include "analytics/face_detection.hpp"
#include "analytics/motion_detection.hpp"
#include "analytics/tamper.hpp"
#include "bulk/bulk_step_camera.hpp"
#include "bulk/json_text.hpp"

namespace cvm {
namespace {


// Compares whole keys, case included, so a longer key that merely contains the wanted one does not
// count.
bool names(const OrderedPairs& pairs, std::string_view key) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
}

// The whole text as a whole number, or nothing.
std::optional<long long> wholeNumber(std::string_view text) {
  long long number = 0;
  // from_chars accepts no leading blank or plus sign and reports overflow through ec. It stops at
  // the first character that does not fit, so "12a" must be caught by the check of end, while "-3"
  // passes.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Selects both the operation and the rule that judges it. A new step needs a case in judged or in
// update; without one it reaches the throw in update and the step counts as failed.
enum class AnalyticsStep { motion, tamper, face, engineStatus, engineConfidence, redaction, redactionConfidence,
                  stream1, stream1Strength, stream2, stream2Strength };

// The switch and redaction updates, whose answer is only taken or not.
Task<Result<Done>> update(AnalyticsStep step, CameraTarget camera, std::string value, std::string number) {
  switch (step) {
    // Bulk mode is what lets the empty region through; without it the call would be refused as
    // "Parameter missing". The number serves as the image source.
    case AnalyticsStep::motion: return MotionDetection::updateMotionDetection(std::move(camera), MotionRegion{}, value, number, true);
    case AnalyticsStep::redaction: return AIObjectDetection::updateRedactionClass(std::move(camera), value, number);
    case AnalyticsStep::redactionConfidence: return AIObjectDetection::updateMinConfidence(std::move(camera), value);
    case AnalyticsStep::stream1: return AIObjectDetection::updateSteam1Detection(std::move(camera), value, number);
    case AnalyticsStep::stream1Strength: return AIObjectDetection::updateSteam1Strength(std::move(camera), value, number);
    case AnalyticsStep::stream2: return AIObjectDetection::updateSteam2Detection(std::move(camera), value, number);
    case AnalyticsStep::stream2Strength: return AIObjectDetection::updateSteam2Strength(std::move(camera), value, number);
    // Reached only by a step that judged should have handled itself. The exception ends in
    // onCamera, which answers false.
    default: throw std::logic_error("not an update without an answer");
  }
}

// The operation of a step, judged by its step's rule. `number` is the sensor number.
Task<bool> judged(CameraTarget camera, AnalyticsStep step, std::string value, std::string number, long long engine) {
  switch (step) {
    case AnalyticsStep::tamper: {
      // Sensor 1 is addressed by the element without a number, sensor 2 as
      // "Alarm.2.Tamper.Enabled". The key tested below has no number in either case, because
      // Tamper removes it from the reply.
      const std::string source = number == "1" ? std::string() : number;
      Result<OrderedPairs> r = co_await Tamper::updateEnabledTamperDetection(std::move(camera), value, source);
      co_return r.isSuccess() && names(r.value(), "Alarm.Tamper.Enabled");
    }
    case AnalyticsStep::face: {
      Result<OrderedPairs> r = co_await FaceDetection::updateEnableFaceDetection(std::move(camera), number, value);
      // Face replies keep their numbers, so for sensor 2 the echo must be "FaceDetect.2.Enabled".
      // A successful reply without it counts as failure.
      co_return r.isSuccess() && names(r.value(), "FaceDetect." + number + ".Enabled");
    }
    // For the engine steps a successful result is enough; the returned keys are not examined.
    case AnalyticsStep::engineStatus: {
      Result<OrderedPairs> r = co_await AIObjectDetection::updateAnalyticsStatus(std::move(camera), value, number, engine);
      co_return r.isSuccess();
    }
    case AnalyticsStep::engineConfidence: {
      Result<OrderedPairs> r =
          co_await AIObjectDetection::updateAIObjectDetectionMinConfidence(std::move(camera), value, number, engine);
      co_return r.isSuccess();
    }
    default: {
      Result<Done> r = co_await update(step, std::move(camera), std::move(value), std::move(number));
      co_return r.isSuccess();
    }
  }
}

// A step on the run's camera: false without a stored record or on any failure.
Task<bool> onCamera(const BulkRun& run, AnalyticsStep step, std::string value, std::string number, long long engine = 0) {
  std::optional<CameraTarget> camera = co_await bulkCamera(run);
  if (!camera) co_return false;
  try {
    // Awaited inside the try block on purpose: handing the task on unawaited would let its
    // exceptions pass the catch below.
    const bool ok = co_await judged(std::move(*camera), step, std::move(value), std::move(number), engine);
    co_return ok;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

// The setting is turned into text before the task is returned, so unlike the run, the config need
// not outlive this call.
Task<bool> BulkAnalyticsAPI::updateMotionDetection(const BulkRun& run, const BulkAnalyticsConfig& s, std::string n) {
  return onCamera(run, AnalyticsStep::motion, switchText(s.motion_detection), std::move(n));
}
Task<bool> BulkAnalyticsAPI::updateTamperDetection(const BulkRun& run, const BulkAnalyticsConfig& s, std::string n) {
  return onCamera(run, AnalyticsStep::tamper, switchText(s.tamper_detection), std::move(n));
}
Task<bool> BulkAnalyticsAPI::updateFaceDetection(const BulkRun& run, const BulkAnalyticsConfig& s, std::string n) {
  return onCamera(run, AnalyticsStep::face, switchText(s.face_detection), std::move(n));
}

Task<bool> BulkAnalyticsAPI::updateAnalyticsStatus(const BulkRun& run, std::string value, std::string n, std::string engine) {
  // An engine id that is not a whole number ends the step as false before the camera is looked up.
  const auto number = wholeNumber(engine);
  if (!number) co_return false;
  const bool ok = co_await onCamera(run, AnalyticsStep::engineStatus, std::move(value), std::move(n), *number);
  co_return ok;
}
Task<bool> BulkAnalyticsAPI::updateAIObjectDetectionMinConfidence(const BulkRun& run, std::string value, std::string n,
                                                                  std::string engine) {
  const auto number = wholeNumber(engine);
  if (!number) co_return false;
  const bool ok = co_await onCamera(run, AnalyticsStep::engineConfidence, std::move(value), std::move(n), *number);
  co_return ok;
}

Task<bool> BulkAnalyticsAPI::updateStreamRedaction(const BulkRun& run, std::string redactionClass, std::string n) {
  return onCamera(run, AnalyticsStep::redaction, std::move(redactionClass), std::move(n));
}
Task<bool> BulkAnalyticsAPI::updateMinConfidence(const BulkRun& run, std::string value) {
  // The number stays empty because this step's operation takes none.
  return onCamera(run, AnalyticsStep::redactionConfidence, std::move(value), "");
}
Task<bool> BulkAnalyticsAPI::updateSteam1Detection(const BulkRun& run, std::string value, std::string n) {
  return onCamera(run, AnalyticsStep::stream1, std::move(value), std::move(n));
}
Task<bool> BulkAnalyticsAPI::updateSteam1Strength(const BulkRun& run, std::string value, std::string n) {
  return onCamera(run, AnalyticsStep::stream1Strength, std::move(value), std::move(n));
}
Task<bool> BulkAnalyticsAPI::updateSteam2Detection(const BulkRun& run, std::string value, std::string n) {
  return onCamera(run, AnalyticsStep::stream2, std::move(value), std::move(n));
}
Task<bool> BulkAnalyticsAPI::updateSteam2Strength(const BulkRun& run, std::string value, std::string n) {
  return onCamera(run, AnalyticsStep::stream2Strength, std::move(value), std::move(n));
}

// Answers 3 when there is no stored camera, the request fails or throws, or the id is absent or
// not a whole number. Callers cannot tell this from an engine whose id really is 3.
Task<long long> BulkAnalyticsAPI::getSingleSensorEngineDetail(const BulkRun& run) {
  constexpr long long kFallback = 3;
  std::optional<CameraTarget> camera = co_await bulkCamera(run);
  if (!camera) co_return kFallback;
  try {
    Result<TrackingEngine> r = co_await AIObjectDetection::getGroupSingleCamera(std::move(*camera));
    if (!r || !r.value().id) co_return kFallback;
    co_return wholeNumber(*r.value().id).value_or(kFallback);
  } catch (const std::exception&) {
    co_return kFallback;
  }
}

// Every failure gives an empty list, which looks the same as a camera that named no engines.
Task<OrderedPairs> BulkAnalyticsAPI::getMultiSensorEngineDetail(const BulkRun& run) {
  std::optional<CameraTarget> camera = co_await bulkCamera(run);
  if (!camera) co_return OrderedPairs{};
  try {
    Result<OrderedPairs> r = co_await AIObjectDetection::getMultisensorEngineIdDetail(std::move(*camera));
    if (!r) co_return OrderedPairs{};
    co_return std::move(r).value();
  } catch (const std::exception&) {
    co_return OrderedPairs{};
  }
}

// Only the exact text "Light" gives "3"; anything else, an empty strength or "light" included,
// gives "9".
std::string BulkAnalyticsAPI::strengthNumber(const BulkPrivacyMask& mask) { return mask.strength == "Light" ? "3" : "9"; }

std::string BulkAnalyticsAPI::confidenceText(double value, int sensor) {
  // Sensor 1 gets a whole number cut toward zero, so 49.9 becomes "49"; other sensors keep the
  // fraction. The bound keeps the cast within long long, beyond which it is undefined, and its
  // negated form also sends NaN to realText.
  if (sensor != 1 || !(std::fabs(value) < 1e18)) return realText(value);
  return std::to_string(static_cast<long long>(std::trunc(value)));
}

}  // namespace cvm
