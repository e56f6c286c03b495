#pragma once
// Face detection per image source (element group FaceDetect): its switch, face enhancement, boxes
// around faces and event action, and one read of these with Direction, MinFaceSize and Threshold.
// An empty image source means image source 1 in the element names. Bulk runs call
// updateEnableFaceDetection and look for the echoed "FaceDetect.<n>.Enabled".
#include <string>

#include "analytics/analytics_results.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/runtime.hpp"

namespace cvm {

class FaceDetection {
 public:
  // Every key of the camera's reply. The action always names its image source; the others only a given one.
  static Task<Result<OrderedPairs>> updateFaceDetectionAction(CameraTarget camera, std::string imageSourceId, std::string value);
  static Task<Result<OrderedPairs>> updateEnhanceFaces(CameraTarget camera, std::string imageSourceId, std::string value);
  static Task<Result<OrderedPairs>> updateHighLightFaces(CameraTarget camera, std::string imageSourceId, std::string value);
  static Task<Result<OrderedPairs>> updateEnableFaceDetection(CameraTarget camera, std::string imageSourceId, std::string value);
  // The seven settings of the image source without its number, from the record's own address.
  static Task<Result<FaceDetectionSettings>> getFaceDetectionData(CameraTarget camera, std::string imageSourceId);
};

}  // namespace cvm
