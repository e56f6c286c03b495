#pragma once
// The typed results of the detection and analytics operations that are not plain key=value pairs,
// and the replies they make at the route boundary.
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_xml.hpp"
#include "core/camera/camera_result.hpp"
#include "core/routes/reply.hpp"

namespace cvm {

// The object tracking engine of a single-sensor camera: the last engine named ObjectTrackingEngineV2.
struct TrackingEngine {
  std::optional<std::string> id;
};
struct ClassificationLabels {
  std::vector<std::string> labels;
};
struct DetectionRules {
  std::vector<DetectionRule> rules;
};
// The object classes that the camera can redact.
struct RedactionClasses {
  std::vector<std::string> names;
};
struct AudioConfidence {
  double value = 0;
};
struct ConfidenceUpdated {};
struct FaceDetectionSettings {
  OrderedPairs settings;  // without the image source number
  std::string error;      // the camera's whole reply when it holds "Error", else empty
};
// A camera reply passed on whole, as one JSON text.
struct WholeReplyText {
  std::string text;
};

Reply toReply(const Result<TrackingEngine>& result);
Reply toReply(const Result<ClassificationLabels>& result);
Reply toReply(const Result<DetectionRules>& result);
Reply toReply(const Result<RedactionClasses>& result);
Reply toReply(const Result<AudioConfidence>& result);
Reply toReply(const Result<ConfidenceUpdated>& result);
Reply toReply(const Result<FaceDetectionSettings>& result);
Reply toReply(const Result<WholeReplyText>& result);

}  // namespace cvm
