#pragma once
// Audio detection, one of a camera's analytics engines: engine 12 on cameras whose stream settings
// hold "Stream.9.Audio.Enabled", engine 4 on the others. Its switch, thresholds and five rules are
// element settings; a rule's confidence lives in an XML rule document behind analytics.cgi.
#include <array>
#include <optional>
#include <string>

#include "analytics/analytics_results.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/runtime.hpp"

namespace cvm {

// The settings that one change writes; each is written only when given and not empty.
struct AudioDetectionSettings {
  std::optional<std::string> audioDetectionEnabled, advRmsOnset, advRmsLoud;
  std::array<std::optional<std::string>, 5> ruleEnabled;  // rules 1 to 5
};

class AudioDetection {
 public:
  // The engine's 21 settings that the camera's "explain" holds, ranges (".Valid") included. A failed
  // engine lookup fails the read.
  static Task<Result<OrderedPairs>> getAudioDetectionData(CameraTarget camera);
  // Every key of the camera's reply. With nothing to write, "Invalid parameter" and nothing is sent.
  static Task<Result<OrderedPairs>> getApplyData(CameraTarget camera, AudioDetectionSettings settings, long long engine);
  // The "confidence" parameter of the rule; an unreadable document or confidence is
  // "Invalid XML format: <why>".
  static Task<Result<AudioConfidence>> getConfidenceValue(CameraTarget camera, std::string ruleId, long long engine);
  // Sends the rule document with the rule's name, type, action and confidence (a number, else
  // "Invalid parameter"). A status other than 200 is "Failed: <code>".
  static Task<Result<ConfidenceUpdated>> getConfidenceValueChange(CameraTarget camera, std::string ruleName,
                                                                  std::string ruleType, std::string ruleId,
                                                                  std::string confidence, long long engine,
                                                                  long long action);

  // 12 when the camera's stream settings hold "Stream.9.Audio.Enabled", else 4.
  static Task<Result<long long>> _getEngineId(CameraTarget camera);
};

}  // namespace cvm
