#pragma once
// Motion detection: the general switch, one motion region's settings, and the switch per image
// source, all read from and written to the record's own address. Bulk runs call updateMotionDetection
// in bulk mode to switch motion detection of one image source on or off.
#include <optional>
#include <string>

#include "analytics/analytics_results.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/runtime.hpp"

namespace cvm {

// One motion region's settings; in bulk mode each one may be absent.
struct MotionRegion {
  std::optional<std::string> id, sensitivity, action, enabled, mask;
};

class MotionDetection {
 public:
  // Motion.Enabled, the region's Action, Enabled, Mask and Sensitivity, and for a given image source
  // Motion.ImageSourceId.<n>.Enabled with the general flag. Outside bulk mode a region value that is
  // absent is "Parameter missing" and nothing is sent; in bulk mode absent elements are left out.
  static Task<Result<Done>> updateMotionDetection(CameraTarget camera, MotionRegion region, std::string motionEnable,
                                                  std::string imageSourceId, bool isBulk = false);
  // Motion.Enabled, Motion.Count, the keys of numbered regions, and the image source's switch as
  // "Motion.ImageSourceId.Enabled".
  static Task<Result<OrderedPairs>> getMotionDetection(CameraTarget camera, std::string motionId, std::string imageSourceId);
  // The camera's explanation of Action.Count, whole.
  static Task<Result<WholeReplyText>> getFaultActions(CameraTarget camera);
};

}  // namespace cvm
