#pragma once
// The camera's date and time settings (kAPI group "Time"): one read and seven updates, each of one
// element. Bulk runs call the updates with the same arguments as the routes.
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/runtime.hpp"

namespace cvm {

class DateAndTime {
 public:
  // Every key of group Time. The stored scheme first, then plain HTTP when that brings no reply.
  static Task<Result<OrderedPairs>> getCurrentDataAndTime(CameraTarget camera);
  // Time.NTP.Enabled; plain HTTP first. A reply that holds "500" is a failure with the whole body.
  static Task<Result<OrderedPairs>> updateNTP(CameraTarget camera, std::string value);
  // Time.NTP.Server; one attempt within 15 seconds. A reply that holds "500" is a failure with the whole body.
  static Task<Result<OrderedPairs>> updateNTPServer(CameraTarget camera, std::string server);
  // Time.ServerTime.Hour and .Minute; plain HTTP first.
  static Task<Result<Done>> updateTime(CameraTarget camera, std::string hour, std::string minute);
  // Time.ServerDate.Day, .Month and .Year; plain HTTP first.
  static Task<Result<Done>> updateDate(CameraTarget camera, std::string day, std::string month, std::string year);
  static Task<Result<Done>> updateTimeZone(CameraTarget camera, std::string value);
  static Task<Result<Done>> updateDateFormat(CameraTarget camera, std::string value);
  static Task<Result<Done>> updateTimeFormat(CameraTarget camera, std::string value);

  // The request builders: the camera's reply, before it is read.
  static Task<FetchResult> getCurrentDataAndTimeXML(CameraTarget camera);
  static Task<FetchResult> updateNTPServerXML(CameraTarget camera, std::string value);
  static Task<FetchResult> updateNTPServerAddressXML(CameraTarget camera, std::string server);
  static Task<FetchResult> updateTimeXml(CameraTarget camera, std::string hour, std::string minute);
  static Task<FetchResult> updateDateXml(CameraTarget camera, std::string day, std::string month, std::string year);
  static Task<FetchResult> updateTimeZoneXML(CameraTarget camera, std::string value);
  static Task<FetchResult> updateDateFormatXML(CameraTarget camera, std::string value);
  static Task<FetchResult> updateTimeFormatXML(CameraTarget camera, std::string value);
};

}  // namespace cvm
