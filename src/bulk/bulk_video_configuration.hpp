#pragma once
// The picture requests that bulk runs send with a URL of their own: the camera's stored record gives
// the login, scheme and port (the builders' port rule), the request's address the host. Each setting
// has its request (the camera's answer before it is judged) and its update (the judged answer: a
// camera that answers 200 with an error page has failed, "Invalid data").
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/routes/route_table.hpp"
#include "util/runtime.hpp"

namespace cvm {

class BulkVideoConfiguration {
 public:
  using Update = Task<Result<Done>>;

  // IR illumination "1" or "0"; the same request sets automatic day and night switching with both
  // thresholds 3.
  static Task<FetchResult> updateIlluminatorXML(CameraTarget camera, std::string value, std::string imageSourceId);
  static Update updateIlluminator(CameraTarget camera, std::string value, std::string imageSourceId);

  static Task<FetchResult> updateRedXML(CameraTarget camera, std::string value, int imageSourceId);
  static Update updateRed(CameraTarget camera, std::string value, int imageSourceId);
  static Task<FetchResult> updateBlueXML(CameraTarget camera, std::string value, int imageSourceId);
  static Update updateBlue(CameraTarget camera, std::string value, int imageSourceId);
  static Task<FetchResult> updateWhiteBalanceXML(CameraTarget camera, std::string value, int imageSourceId);
  static Update updateWhiteBalance(CameraTarget camera, std::string value, int imageSourceId);
  static Task<FetchResult> updateAutoDefogXML(CameraTarget camera, std::string value, int imageSourceId);
  static Update updateAutoDefog(CameraTarget camera, std::string value, int imageSourceId);
  static Task<FetchResult> updateWDRXML(CameraTarget camera, std::string value, int imageSourceId);
  static Update updateWDR(CameraTarget camera, std::string value, int imageSourceId);

  // The picture levels take the template's scale, 0 to 100, and send the camera's: 2 x level - 100.
  static Task<FetchResult> updateSharpnessXML(CameraTarget camera, long long level, int imageSourceId);
  static Update updateSharpness(CameraTarget camera, long long level, int imageSourceId);
  static Task<FetchResult> updateSaturationXML(CameraTarget camera, long long level, int imageSourceId);
  static Update updateSaturation(CameraTarget camera, long long level, int imageSourceId);
  static Task<FetchResult> updateContrastXML(CameraTarget camera, long long level, int imageSourceId);
  static Update updateContrast(CameraTarget camera, long long level, int imageSourceId);
  static Task<FetchResult> updateBrightnessXML(CameraTarget camera, long long level, int imageSourceId);
  static Update updateBrightness(CameraTarget camera, long long level, int imageSourceId);
};

// GET /api/updateIlluminator: "ipaddress", "mac", "value" and "imageSourceId", all required.
Handler updateIlluminatorRoute();

}  // namespace cvm
