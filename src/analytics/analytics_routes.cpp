// The detection and analytics routes: read the camera and the values, call one operation, answer its
// result.
#include "analytics/analytics_routes.hpp"

#include "analytics/ai_object_detection.hpp"
#include "analytics/analytics_results.hpp"
#include "analytics/audio_detection.hpp"
#include "analytics/face_detection.hpp"
#include "analytics/motion_detection.hpp"
#include "analytics/tamper.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/common_utils.hpp"
#include "util/text_codec.hpp"

namespace cvm {
namespace {

using AI = AIObjectDetection;

// An engine number: a required integer; anything else fails the handler (the plain-text 500).
long long engineNumber(const Request& r, std::string_view name) {
  // Bad text raises std::invalid_argument here, where integerOrInvalid raises InvalidParameter.
  // Choosing between the two helpers therefore chooses the reply that the caller of a route sees.
  auto n = text::parseDecimal(r.require(name));
  if (!n) throw std::invalid_argument(std::string(name) + " is not an integer");
  return *n;
}

// An integer that the route answers "Invalid parameter" for when absent or not a number.
long long integerOrInvalid(const Request& r, std::string_view name) {
  // An absent parameter becomes empty text, so a missing value and bad text meet in the one check
  // below and end in the same InvalidParameter.
  auto n = text::parseDecimal(r.param(name).value_or(""));
  if (!n) throw InvalidParameter(std::string(name));
  return *n;
}

// Drops the difference between an absent parameter and an empty one. Use it only where the
// operation can take empty text, since nothing is refused here.
std::string orEmpty(const Request& r, std::string_view name) { return r.param(name).value_or(""); }

using AlarmUpdate = Task<Result<OrderedPairs>> (*)(CameraTarget, std::string, std::string);
using AlarmRead = Task<Result<OrderedPairs>> (*)(CameraTarget, std::string);

// Two tables drive these routes: updates take a value and an image source, reads take the image
// source alone. An operation with a matching signature needs only a new row. For example,
// /api/updateThresholdTamper with threshold 40 and imageSourceId 1 calls Tamper::updateThreshold
// with the camera, "40" and "1".
void registerAlarmRoutes(RouteTable& t) {
  const struct {
    const char* path;
    // The name of the query parameter that carries the new value, not the value itself.
    const char* value;
    AlarmUpdate op;
  } updates[] = {
      {"/api/updateEnabledTamperDetection", "enable", Tamper::updateEnabledTamperDetection},
      {"/api/updateThresholdTamper", "threshold", Tamper::updateThreshold},
      {"/api/updateDurationTamper", "duration", Tamper::updateTamperDuration},
      {"/api/updateTamperAction", "action", Tamper::updateTamperAction},
      {"/api/updateImageTooBrightEnabled", "enable", Tamper::updateImageTooBrightEnabled},
      {"/api/updateBrightAlarmThreshold", "threshold", Tamper::updateBrightAlarmThreshold},
      {"/api/updateImageTooDarkEnabled", "enable", Tamper::updateImageTooDarkEnabled},
      {"/api/updateDarkAlarmThreshold", "threshold", Tamper::updateDarkAlarmThreshold},
      {"/api/updateEnableBlurDetection", "enable", Tamper::updateEnableBlurDetection},
      {"/api/updateSensitivity", "sensitivity", Tamper::updateSensitivity},
      {"/api/updateBlurDetectionAction", "action", Tamper::updateBlurDetectionAction},
      {"/api/updateBlurDetectionDuration", "duration", Tamper::updateBlurDetectionDuration},
      {"/api/updateOutOfFocusDuration", "duration", Tamper::updateOutOfFocusDuration},
  };
  for (const auto& u : updates) {
    // op and value are copied into the handler because the row belongs to a local array that is
    // gone when registration ends, while the handler runs for later requests. Capturing u by
    // reference would leave it dangling.
    t.get(u.path, cameraRoute([op = u.op, value = std::string(u.value)](CameraTarget c, const Request& r) {
            // The value goes before the image source. Both are strings, so the compiler would
            // accept them swapped.
            return op(std::move(c), r.require(value), r.require("imageSourceId"));
          }));
  }
  const struct {
    const char* path;
    AlarmRead op;
  } reads[] = {
      {"/api/getEnabledTamperDetection", Tamper::getEnabledTamperDetection},
      {"/api/getThresholdTamper", Tamper::getThreshold},
      {"/api/getDurationTamper", Tamper::getTamperDuration},
      {"/api/getTamperAction", Tamper::getTamperAction},
      {"/api/getImageTooBrightEnabled", Tamper::getImageTooBrightEnabled},
      {"/api/getBrightAlarmThreshold", Tamper::getBrightAlarmThreshold},
      {"/api/getImageTooDarkEnabled", Tamper::getImageTooDarkEnabled},
      {"/api/getDarkAlarmThreshold", Tamper::getDarkAlarmThreshold},
      {"/api/getEnableBlurDetection", Tamper::getEnableBlurDetection},
      {"/api/getSensitivity", Tamper::getSensitivity},
      {"/api/getBlurDetectionAction", Tamper::getBlurDetectionAction},
      {"/api/getBlurDetectionDuration", Tamper::getBlurDetectionDuration},
      {"/api/getOutOfFocusDuration", Tamper::getOutOfFocusDuration},
  };
  for (const auto& g : reads) {
    // As with the updates, the handler keeps its own copy of the function pointer, since the table
    // does not outlive this function.
    t.get(g.path, cameraRoute([op = g.op](CameraTarget c, const Request& r) {
            return op(std::move(c), r.require("imageSourceId"));
          }));
  }
}

// Apart from the two group lookups, which need only the camera, these routes address one engine by
// imageSourceId and resourceId. resourceId goes through engineNumber, so text that is no integer
// ends in the plain-text 500 and not in "Invalid parameter".
void registerEngineRoutes(RouteTable& t) {
  t.get("/api/getGroupSingleCamera/",
        cameraRoute([](CameraTarget c, const Request&) { return AI::getGroupSingleCamera(std::move(c)); }));
  t.get("/api/getGroup/",
        cameraRoute([](CameraTarget c, const Request&) { return AI::getMultisensorEngineIdDetail(std::move(c)); }));
  t.get("/api/getAnalyticsStatus/", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::getAnalyticsStatus(std::move(c), r.require("imageSourceId"), engineNumber(r, "resourceId"));
        }));
  t.get("/api/updateAnalyticsStatus/", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::updateAnalyticsStatus(std::move(c), r.require("analytics_status"), r.require("imageSourceId"),
                                           engineNumber(r, "resourceId"));
        }));
  // Only resourceId is parsed at this point. The confidence is handed on as the text that the
  // request holds.
  t.get("/api/updateAIObjectDetectionMinConfidence", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::updateAIObjectDetectionMinConfidence(std::move(c), r.require("value"), r.require("imageSourceId"),
                                                          engineNumber(r, "resourceId"));
        }));

  t.get("/api/getAIObjectType/", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::getAIObjectType(std::move(c), r.require("imageSourceId"), engineNumber(r, "resourceId"));
        }));
  t.get("/api/getAIObjectClassification/", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::getAIObjectClassification(std::move(c), r.require("imageSourceId"), engineNumber(r, "resourceId"));
        }));
  t.get("/api/createNewRule/", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::createNewRule(std::move(c), r.require("rule"), r.require("imageSourceId"), engineNumber(r, "resourceId"));
        }));
  // The rule text comes before the rule's id, and the image source follows. These are three
  // strings in a row, so their order must be checked by hand against the operation when either
  // side changes.
  t.get("/api/updateRule/", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::updateRule(std::move(c), r.require("rule"), r.require("rule_id"), r.require("imageSourceId"),
                                engineNumber(r, "resourceId"));
        }));
  // The path speaks of a classification, but what the request must name is a rule, by its rule_id.
  t.get("/api/deleteAIObjectClassification/", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::deleteAIObjectClassification(std::move(c), r.require("rule_id"), r.require("imageSourceId"),
                                                  engineNumber(r, "resourceId"));
        }));
}

// Does by hand what cameraRoute does for the other routes, so that a failed camera lookup can
// become an AudioConfidence failure. The coroutine holds only a reference to the request and reads
// ruleId after its first wait, so the request must outlive the task.
Task<Reply> confidenceValue(const Request& r) {
  // Read outside the try block, so a bad audioDetectionKey keeps its InvalidParameter answer and
  // is not turned into an "Unexpected error" text. It also fails before the camera is looked up.
  const long long engine = integerOrInvalid(r, "audioDetectionKey");
  // Optional because it is filled inside the try block but used after it.
  std::optional<CameraTarget> camera;
  // This route answers a camera it cannot reach with a reply of its own, not the plain-text 500.
  std::optional<Failure> before;
  try {
    // An absent address or mac reaches the lookup as empty text, and a std::exception that the
    // lookup raises for it is caught below like the others.
    camera = co_await CameraTarget::withRecord(orEmpty(r, "ipaddress"), orEmpty(r, "mac"));
  } catch (const std::exception& e) {
    before = Failure{FailureKind::badInput, "Unexpected error: " + failureText(e)};
  }
  // When before is set, camera was never filled, so this return must stay ahead of the line that
  // dereferences camera.
  if (before) co_return toReply(Result<AudioConfidence>(*before));
  auto result = co_await AudioDetection::getConfidenceValue(std::move(*camera), orEmpty(r, "ruleId"), engine);
  co_return toReply(result);
}

void registerAudioRoutes(RouteTable& t) {
  // This route passes its own TargetRules to cameraRoute, while the other routes here keep the
  // default.
  t.get("/api/getAudioDetectionData",
        cameraRoute([](CameraTarget c, const Request&) { return AudioDetection::getAudioDetectionData(std::move(c)); },
                    TargetRules{.answer = MissingAnswer::invalidParameter}));
  t.get("/api/getApplyData", cameraRoute([](CameraTarget c, const Request& r) {
          // The fields are filled by position: enabled, onset, loud, in the order the struct
          // declares them. All three have the same type, so a swap would compile. Absent
          // parameters stay absent, which getApplyData needs in order to leave those settings out
          // of the update.
          AudioDetectionSettings s{r.param("audioDetectionEnabled"), r.param("advRmsOnset"), r.param("advRmsLoud"), {}};
          // Parameters count from 1 and the array from 0: rule1Enabled fills ruleEnabled[0] and
          // rule5Enabled fills ruleEnabled[4].
          for (int i = 0; i < 5; ++i) s.ruleEnabled[i] = r.param("rule" + std::to_string(i + 1) + "Enabled");
          return AudioDetection::getApplyData(std::move(c), std::move(s), integerOrInvalid(r, "audioDetectionKey"));
        }));
  // Registered without cameraRoute, because confidenceValue finds the camera itself and answers a
  // failed lookup in its own way.
  t.get("/api/getConfidenceValue", [](const Request& r, std::span<const std::string>) { return confidenceValue(r); });
  // The one POST route of this group. The four texts may arrive empty, and the operation itself
  // refuses a confidence that is not a number. The engine number goes before the action, and both
  // are integers, so a swap would go unnoticed.
  t.post("/api/getConfidenceValueChange", cameraRoute([](CameraTarget c, const Request& r) {
           return AudioDetection::getConfidenceValueChange(std::move(c), orEmpty(r, "ruleName"), orEmpty(r, "ruleType"),
                                                           orEmpty(r, "ruleId"), orEmpty(r, "confidence"),
                                                           integerOrInvalid(r, "audioDetectionKey"),
                                                           integerOrInvalid(r, "action"));
         }));
}

// Four routes are written out because their parameters differ; the four steam updates share one
// shape and come from a table.
void registerRedactionRoutes(RouteTable& t) {
  t.get("/api/getSteamDetection", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::getSteamDetection(std::move(c), r.require("imageSourceId"));
        }));
  t.get("/api/getSteamReaction",
        cameraRoute([](CameraTarget c, const Request&) { return AI::getSteamReaction(std::move(c)); }));
  t.get("/api/updateRedactionClass", cameraRoute([](CameraTarget c, const Request& r) {
          return AI::updateRedactionClass(std::move(c), r.require("redaction_value"), r.require("imageSourceId"));
        }));
  t.get("/api/updateMinConfidence", cameraRoute([](CameraTarget c, const Request& r) {
          // The operation takes no image source. The call stands for its check alone: a request
          // without imageSourceId fails here although the value is then dropped.
          r.require("imageSourceId");
          return AI::updateMinConfidence(std::move(c), r.require("min_confidence"));
        }));
  using Update = Task<Result<Done>> (*)(CameraTarget, std::string, std::string);
  // A table of its own, since these operations answer Done where the alarm updates answer pairs.
  // The spellings of the paths and parameter names are what callers must send, so they have to
  // stay letter for letter.
  const struct {
    const char* path;
    const char* value;
    Update op;
  } updates[] = {
      {"/api/updateSteam1Strenth", "strenth1", AI::updateSteam1Strength},
      {"/api/updateSteam2Strenth", "strenth2", AI::updateSteam2Strength},
      {"/api/updateSteam1Detection", "stream1_enable", AI::updateSteam1Detection},
      {"/api/updateSteam2Detection", "stream2_enable", AI::updateSteam2Detection},
  };
  for (const auto& u : updates) {
    // The same copying as in registerAlarmRoutes, for the same reason: the handler outlives the
    // table.
    t.get(u.path, cameraRoute([op = u.op, value = std::string(u.value)](CameraTarget c, const Request& r) {
            return op(std::move(c), r.require(value), r.require("imageSourceId"));
          }));
  }
}

void registerFaceRoutes(RouteTable& t) {
  using Update = Task<Result<OrderedPairs>> (*)(CameraTarget, std::string, std::string);
  // No column for a parameter name is needed here, as each of these updates reads its new value
  // from "value".
  const struct {
    const char* path;
    Update op;
  } updates[] = {
      {"/api/updateFaceDetectionAction", FaceDetection::updateFaceDetectionAction},
      {"/api/updateEnhanceFaces", FaceDetection::updateEnhanceFaces},
      {"/api/updateHighLightFaces", FaceDetection::updateHighLightFaces},
      {"/api/updateEnableFaceDetection", FaceDetection::updateEnableFaceDetection},
  };
  for (const auto& u : updates) {
    t.get(u.path, cameraRoute([op = u.op](CameraTarget c, const Request& r) {
            // The image source comes before the value, the reverse of the alarm and steam tables.
            // With strings on both sides, only this order keeps them apart.
            return op(std::move(c), r.require("imageSourceId"), r.require("value"));
          }));
  }
  t.get("/api/getFaceDetectionData", cameraRoute([](CameraTarget c, const Request& r) {
          return FaceDetection::getFaceDetectionData(std::move(c), r.require("imageSourceId"));
        }));
}

void registerMotionRoutes(RouteTable& t) {
  t.get("/api/updateMotionDetection/", cameraRoute([](CameraTarget c, const Request& r) {
          // Braces evaluate from left to right, so the five parameters are required in this order.
          // They must also match the field order of MotionRegion, since they are matched by
          // position.
          MotionRegion region{r.require("motion_id"), r.require("sensitive"), r.require("action"),
                              r.require("motionId_enable"), r.require("mask_value")};
          // motion_enable and imageSourceId travel beside the region. motion_enable is a different
          // parameter from motionId_enable, which is part of the region.
          return MotionDetection::updateMotionDetection(std::move(c), std::move(region), r.require("motion_enable"),
                                                        r.require("imageSourceId"));
        }));
  t.get("/api/getMotionDetection/", cameraRoute([](CameraTarget c, const Request& r) {
          return MotionDetection::getMotionDetection(std::move(c), r.require("motion_id"), r.require("imageSourceId"));
        }));
  t.get("/api/getFaultActions",
        cameraRoute([](CameraTarget c, const Request&) { return MotionDetection::getFaultActions(std::move(c)); }));
}

}  // namespace

// The groups share nothing but the table, and no path is registered twice among them. The count in
// the header is their sum, 26 alarm, 10 engine, 4 audio, 8 redaction, 5 face and 3 motion routes,
// so it changes with them.
void registerAnalyticsRoutes(RouteTable& t) {
  registerAlarmRoutes(t);
  registerEngineRoutes(t);
  registerAudioRoutes(t);
  registerRedactionRoutes(t);
  registerFaceRoutes(t);
  registerMotionRoutes(t);
}

}  // namespace cvm
