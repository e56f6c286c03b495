#pragma once
// The object tracking engine of a camera and what hangs on it: finding the engine's number, its
// status and minimum confidence, its classifications and detection rules (analytics.cgi), and the
// redaction of detected objects in streams 1 and 2 (element group PrivacyZone). Bulk runs call the
// engine lookups, the status and confidence updates and the redaction updates directly.
#include <string>

#include "analytics/analytics_results.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/runtime.hpp"

namespace cvm {

class AIObjectDetection {
 public:
  // ---- engines and status ----
  // Engines 1 to 4 of a single-sensor camera; the request's address with the record's effective port.
  static Task<Result<TrackingEngine>> getGroupSingleCamera(CameraTarget camera);
  // "resourceGroup<g>" for each sensor group 1 to 4 that names its engine.
  static Task<Result<OrderedPairs>> getMultisensorEngineIdDetail(CameraTarget camera);
  // Enabled and MinConfidence of the engine, under engine 3's keys; the record's own address.
  static Task<Result<OrderedPairs>> getAnalyticsStatus(CameraTarget camera, std::string imageSourceId, long long engine);
  // Any engine is switched (a single-sensor camera's tracking engine may be 1, 2 or 4); the reply
  // answers the switch under engine 3's key for the tracking engines 3, 6, 9, 12, 7, 11 and 15 only.
  static Task<Result<OrderedPairs>> updateAnalyticsStatus(CameraTarget camera, std::string value,
                                                          std::string imageSourceId, long long engine);
  // Every key of the camera's reply; an empty image source is sent as 1.
  static Task<Result<OrderedPairs>> updateAIObjectDetectionMinConfidence(CameraTarget camera, std::string value,
                                                                         std::string imageSourceId, long long engine);

  // ---- classifications and rules ----
  static Task<Result<ClassificationLabels>> getAIObjectType(CameraTarget camera, std::string imageSourceId,
                                                            long long engine);
  static Task<Result<DetectionRules>> getAIObjectClassification(CameraTarget camera, std::string imageSourceId,
                                                                long long engine);
  // The rule text goes to the camera unchanged, as the body of a POST.
  static Task<Result<Done>> createNewRule(CameraTarget camera, std::string rule, std::string imageSourceId,
                                          long long engine);
  static Task<Result<Done>> updateRule(CameraTarget camera, std::string rule, std::string ruleId,
                                       std::string imageSourceId, long long engine);
  static Task<Result<OrderedPairs>> deleteAIObjectClassification(CameraTarget camera, std::string ruleId,
                                                                 std::string imageSourceId, long long engine);

  // ---- redaction ----
  // Every key of group PrivacyZone; Class.1.MinConfidence is answered as Class.1.MinimumConfidence.
  static Task<Result<OrderedPairs>> getSteamDetection(CameraTarget camera, std::string imageSourceId);
  static Task<Result<RedactionClasses>> getSteamReaction(CameraTarget camera);
  static Task<Result<Done>> updateRedactionClass(CameraTarget camera, std::string value, std::string imageSourceId);
  static Task<Result<Done>> updateMinConfidence(CameraTarget camera, std::string value);
  static Task<Result<Done>> updateSteam1Strength(CameraTarget camera, std::string value, std::string imageSourceId);
  static Task<Result<Done>> updateSteam2Strength(CameraTarget camera, std::string value, std::string imageSourceId);
  // Writes Facedetect.1.Enabled with the same flag.
  static Task<Result<Done>> updateSteam1Detection(CameraTarget camera, std::string value, std::string imageSourceId);
  static Task<Result<Done>> updateSteam2Detection(CameraTarget camera, std::string value, std::string imageSourceId);

  // The first line that begins with "PrivacyZone.Redaction.Class.1.Type.Valid", trimmed.
  static std::optional<std::string> extractSpecificLine(std::string_view text);
  // The text after the line's last "=", without double quotes, split at "|".
  static std::vector<std::string> extractValuesArray(std::string_view line);
};

}  // namespace cvm
