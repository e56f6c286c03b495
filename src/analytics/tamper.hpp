#pragma once
// The camera's tamper alarm and blur (out-of-focus) alarm settings, element group "Alarm", one image
// source at a time. The image source is empty (the element without a number) or a sensor number 1 to
// 4; anything else is "Invalid parameter" and nothing is sent. Replies name the elements without the
// alarm number ("Alarm.Tamper.Enabled" whatever the image source), except the two OutOfFocusDuration
// operations, which answer every key as the camera writes it. Bulk runs call
// updateEnabledTamperDetection with the same arguments as the route.
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/runtime.hpp"

namespace cvm {

class Tamper {
 public:
  using Pairs = Task<Result<OrderedPairs>>;

  // Tamper alarm.
  static Pairs updateEnabledTamperDetection(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getEnabledTamperDetection(CameraTarget camera, std::string imageSourceId);
  static Pairs updateThreshold(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getThreshold(CameraTarget camera, std::string imageSourceId);
  static Pairs updateTamperDuration(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getTamperDuration(CameraTarget camera, std::string imageSourceId);
  static Pairs updateTamperAction(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getTamperAction(CameraTarget camera, std::string imageSourceId);
  static Pairs updateImageTooBrightEnabled(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getImageTooBrightEnabled(CameraTarget camera, std::string imageSourceId);
  static Pairs updateBrightAlarmThreshold(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getBrightAlarmThreshold(CameraTarget camera, std::string imageSourceId);
  static Pairs updateImageTooDarkEnabled(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getImageTooDarkEnabled(CameraTarget camera, std::string imageSourceId);
  static Pairs updateDarkAlarmThreshold(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getDarkAlarmThreshold(CameraTarget camera, std::string imageSourceId);

  // Blur alarm.
  static Pairs updateEnableBlurDetection(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getEnableBlurDetection(CameraTarget camera, std::string imageSourceId);
  static Pairs updateSensitivity(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getSensitivity(CameraTarget camera, std::string imageSourceId);
  static Pairs updateBlurDetectionAction(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getBlurDetectionAction(CameraTarget camera, std::string imageSourceId);
  // Sends "ImageSourceId" only for a given image source; answers the element without its number.
  static Pairs updateBlurDetectionDuration(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getBlurDetectionDuration(CameraTarget camera, std::string imageSourceId);
  // Always sends "ImageSourceId"; answers every key of the camera's reply unchanged.
  static Pairs updateOutOfFocusDuration(CameraTarget camera, std::string value, std::string imageSourceId);
  static Pairs getOutOfFocusDuration(CameraTarget camera, std::string imageSourceId);
};

}  // namespace cvm
