#pragma once
// The camera's on-screen display: the camera name, the date and time and one line of free text over
// the picture, three OSD slots per image source (sensor n owns slots 3n-2, 3n-1 and 3n). Every
// operation sends one element.cgi request to the request's address with the record's login. Bulk runs
// call the updates with the same arguments as the routes.
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

// An update the camera accepted: its whole reply text, answered as "data".
struct CameraReplyText {
  std::string text;
};
// The read, normalised: answer keys of sensor 1's slots in first-appearance order, and whether the
// camera's reply text holds "Error" anywhere (the browser shows it; the read still succeeds).
struct OsdSettings {
  bool mentionsError = false;
  OrderedPairs pairs;
};

// 200 {"status": true, "data": <text>} / {"status": true, "error": "Error"|"Success", <pairs>}.
Reply toReply(const Result<CameraReplyText>& result);
Reply toReply(const Result<OsdSettings>& result);

class OsdConfiguration {
 public:
  // The sensor number of an imageSourceId: "1" to "4", and the empty text (no sensor named) for the
  // first. Any other text is "Invalid parameter": a camera has no OSD slots beyond sensor 4.
  static Result<int> sensorOf(const std::string& imageSourceId);
  // The normalised read of a reply text (see OsdSettings); the sensor asked for does not matter.
  static OsdSettings normaliseOsd(std::string_view body);

  static Task<Result<CameraReplyText>> updateOsdCameraNameEnabled(CameraTarget camera, std::string value,
                                                                  std::string imageSourceId);
  static Task<Result<CameraReplyText>> updateOsdCoordinatesPosition1(CameraTarget camera, std::string coordinates,
                                                                     std::string imageSourceId);
  static Task<Result<CameraReplyText>> updateOsdDateTimeEnabled(CameraTarget camera, std::string value,
                                                                std::string imageSourceId);
  static Task<Result<CameraReplyText>> updateOsdDateTimePosition(CameraTarget camera, std::string coordinates,
                                                                 std::string imageSourceId);
  static Task<Result<CameraReplyText>> updateOsdDateTimeFormat(CameraTarget camera, std::string format,
                                                               std::string imageSourceId);
  static Task<Result<CameraReplyText>> updateOsdUserDefinedEnabled(CameraTarget camera, std::string value,
                                                                   std::string imageSourceId);
  static Task<Result<CameraReplyText>> updateOsdUserDefinedPosition(CameraTarget camera, std::string coordinates,
                                                                    std::string imageSourceId);
  static Task<Result<CameraReplyText>> updateOsdTextValue(CameraTarget camera, std::string text,
                                                          std::string imageSourceId);
  // FontWeight 70 with the given height and width, for all three slots of the sensor in one request.
  static Task<Result<CameraReplyText>> updateOsdTextSize(CameraTarget camera, std::string height, std::string width,
                                                         std::string imageSourceId);
  static Task<Result<OsdSettings>> getOsdConfigData(CameraTarget camera, std::string imageSourceId);
};

}  // namespace cvm
