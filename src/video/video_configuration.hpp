#pragma once
// One camera's picture, exposure, day and night, white balance, stabilisation, stream and lens
// settings, per image source (sensor). Operations take the camera and typed values and return what
// the camera answered; bulk runs call the same operations as the routes.
//
// Updates answer every key=value pair that the camera echoes (or only the pairs of a key filter). A
// camera that answers 200 with an error page has failed ("Invalid data").
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

// One answered stream setting: the camera's text, a list of allowed values, or a number (the frame rate).
using StreamValue = std::variant<std::string, std::vector<std::string>, double>;

// The stream or image-source read: settings under the keys of the browser, then the stream numbers.
struct StreamSettings {
  std::vector<std::pair<std::string, StreamValue>> settings;
  std::vector<int> streamNumber;
};

// The camera's description of its lens interface.
struct LensExplanation {
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;  // name -> parameter names
  std::vector<std::pair<std::string, std::array<double, 2>>> params;       // name -> lower, upper bound
};

// The lens state: the camera's "Status", or "failure" when it reports none.
struct LensStatus {
  std::string lensStatus;
};

// {"status": true, settings..., "streamNumber": [...]}; a whole frame rate as an integer.
Reply toReply(const Result<StreamSettings>& result);
// {"status": true, "Commands": {...}, "Params": {...}}; both empty: 200 {"status": false, "message": ...}.
Reply toReply(const Result<LensExplanation>& result);
// {"status": true, "lensStatus": ...}.
Reply toReply(const Result<LensStatus>& result);

class VideoConfiguration {
 public:
  using Pairs = Task<Result<OrderedPairs>>;

  // ---- picture adjustment: one ImageSource.Sensor key each, or all five to one value ----
  static Pairs updatePictureAdjustmentBrightness(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs updatePictureAdjustmentContrast(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs updatePictureAdjustmentSaturation(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs updatePictureAdjustmentHue(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs updatePictureAdjustmentSharpness(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs updatePictureAdjustmentDefaults(CameraTarget camera, std::string value, std::string imageSourceId);
  // The five keys out of the camera's explain answer (ImageSourceId only when given).
  static Pairs getPictureAdjustmentData(CameraTarget camera, std::string imageSourceId);

  // ---- exposure, day and night, white balance ----
  static Pairs exposureProfile(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateExposureMethod(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateMinExposure(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateMaxExposure(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateExposureOffset(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateMaxGain(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateManualIris(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateExposureTime(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateManualGain(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateWBMode(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateWBManualRGain(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateWBManualBGain(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateDTNConfiguredThreshold(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs upDateNTDConfiguredThreshold(CameraTarget camera, std::string value, std::string imageSourceId);
  // The thresholds go with the mode only when it is exactly "Auto".
  static Pairs upDateNightMode(CameraTarget camera, std::string mode, std::string dtnThreshold,
                               std::string ntdThreshold, std::string imageSourceId);
  // Thirteen fixed pairs that put the exposure back to the factory's choice.
  static Pairs upDatePictureBasicExposureDefault(CameraTarget camera, std::string imageSourceId);
  // Every pair of the exposure explain answer; the iris level and its range at the end when missing.
  static Pairs getPictureProfileExposureData(CameraTarget camera, std::string imageSourceId);

  // ---- stabilisation, flicker, corridor mode, any single key ----
  static Pairs updateImageStabilizationLevel(CameraTarget camera, std::string level);
  static Pairs getImageStabilizationData(CameraTarget camera);
  static Pairs updateFlickerless(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs updateFrequency(CameraTarget camera, std::string value, std::string imageSourceId);
  // Only the twelve rotation words pass ("Invalid parameter" otherwise, nothing sent).
  static Pairs updateCorridorMode(CameraTarget camera, std::string value, std::string imageSourceId);
  // Answers the written key only, when the camera echoes it.
  static Pairs updateElementCgiKeyValue(CameraTarget camera, std::string key, std::string value,
                                        std::string imageSourceId);

  // ---- security mode ----
  static Pairs getSecurityConfiguration(CameraTarget camera, std::string imageSourceId);

  // ---- stream settings ----
  static Task<Result<StreamSettings>> getImageSourceDetail(CameraTarget camera, std::string imageSourceId);
  static Task<Result<StreamSettings>> streamDetail(CameraTarget camera, std::string streamNumber,
                                                   std::string imageSourceId);
  static Pairs updateRateControl(CameraTarget camera, std::string streamNumber, std::string codec,
                                 std::string rateControl, std::string imageSourceId);
  static Pairs updateQuality(CameraTarget camera, std::string streamNumber, std::string codec, std::string quality,
                             std::string imageSourceId);

  // ---- lens and wide dynamic range ----
  // Focus from 0 to 100 ("Invalid parameter" otherwise, nothing sent).
  static Pairs ptzAbsoluteMove(CameraTarget camera, std::string imageSourceId, double focus);
  static Pairs ptzStatus(CameraTarget camera, std::string imageSourceId);
  static Task<Result<LensStatus>> getLensStatus(CameraTarget camera, std::string imageSourceId);
  static Pairs videoAutoFocus(CameraTarget camera, std::string imageSourceId);
  static Pairs startCalibration(CameraTarget camera, std::string imageSourceId);
  static Task<Result<LensExplanation>> pictureSettingStatus(CameraTarget camera, std::string imageSourceId);
  static Pairs enableWDR(CameraTarget camera, std::string wdrType, std::string imageSourceId);

  // ---- the request builders of the reads: the camera's answer, before it is read ----
  static Task<FetchResult> getPictureAdjustmentDataXML(CameraTarget camera, std::string imageSourceId);
  static Task<FetchResult> getPictureProfileExposureDataXML(CameraTarget camera, std::string imageSourceId);
  static Task<FetchResult> getImageStabilizationDataXML(CameraTarget camera);

  // ---- readers of camera text ----
  // The stream explain answer under the browser's keys ("Stream.<n>." removed); streamNumber [1, 2].
  static Result<StreamSettings> _fetchStreamDetails(std::string_view body);
  // The image-source explain answer: streams 1 to 3 and the picture keys; streamNumber from Enabled keys.
  static Result<StreamSettings> _fetchStreamResult(std::string_view body);
  // The lens description ("Commands:" and "Params:" sections). Throws std::invalid_argument when a
  // range bound is not a number.
  static LensExplanation _parsePtzFiData(std::string_view text);
  // A decimal number, the whole text (blanks around it allowed); none otherwise (also for inf, nan).
  static std::optional<double> readNumber(std::string_view text);
};

}  // namespace cvm
