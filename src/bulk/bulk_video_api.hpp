#pragma once
// The Video menu's steps. Each sends one setting of one sensor (or stream) of the template and
// answers whether the camera took it: true or false, never a failure of its own (no stored record, a
// refused value, no reply and a value missing from the template are all false). Nothing is retried.
#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "bulk/bulk_list.hpp"
#include "bulk/bulk_run.hpp"
#include "bulk/bulk_step_call.hpp"
#include "bulk/model/bulk_config_data.hpp"

namespace cvm {

namespace bulk_video {

// One camera operation on the run's camera: op(camera, args...). True when it succeeded and, with an
// echo key, when the camera's answer names that key. No stored record, a refusal or any failure on
// the way is false.
template <class Op, class... Args>
Task<bool> sent(const BulkRun& run, std::string_view echo, Op op, Args... args) {
  auto send = [op, ... args = std::move(args)](CameraTarget camera) mutable {
    return op(std::move(camera), std::move(args)...);
  };
  auto echoed = [echo](const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, OrderedPairs>) {
      if (!echo.empty())
        return std::any_of(value.begin(), value.end(), [echo](const auto& p) { return p.first == echo; });
    }
    return true;
  };
  return bulk_steps::cameraStep(run, std::move(send), std::move(echoed));
}

// A template value as its report shows it: the value unchanged, null when absent.
template <class T>
Json valueOf(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace bulk_video

class BulkVideoAPI {
 public:
  // ---- exposure (picture basic): the value given, the sensor's number as text ----
  static Task<bool> updateExposureProfile(const BulkRun& run, std::string value, std::string sensor);
  static Task<bool> updateExposureMethod(const BulkRun& run, std::string value, std::string sensor);
  static Task<bool> updateMinExposure(const BulkRun& run, std::string value, std::string sensor);
  static Task<bool> updateMaxExposure(const BulkRun& run, std::string value, std::string sensor);
  static Task<bool> updateExposureOffset(const BulkRun& run, std::string value, std::string sensor);
  static Task<bool> updateMaxGain(const BulkRun& run, std::string value, std::string sensor);
  // True only when the camera echoes the exposure time.
  static Task<bool> updateExposureTime(const BulkRun& run, std::string value, std::string sensor);
  static Task<bool> updateManualGain(const BulkRun& run, std::string value, std::string sensor);
  // These two read the sensor's picture-basic record themselves. "flickerMode" "1" sends "On", any
  // other text "Off"; the frequency is true only when the camera echoes it.
  static Task<bool> updateFrequency(const BulkRun& run, std::string sensor);
  static Task<bool> updateFlickerless(const BulkRun& run, std::string sensor);

  // ---- picture (picture addition): read from the sensor's record of the template ----
  // Levels: the template's 0 to 100, cut to an integer, become the camera's -100 to 100.
  static Task<bool> updateBrightness(const BulkRun& run, int sensor);
  static Task<bool> updateContrast(const BulkRun& run, int sensor);
  static Task<bool> updateSaturation(const BulkRun& run, int sensor);
  static Task<bool> updateSharpness(const BulkRun& run, int sensor);
  static Task<bool> updateWDR(const BulkRun& run, int sensor);
  static Task<bool> updateAutoDefog(const BulkRun& run, int sensor);
  // Every blank removed.
  static Task<bool> updateWhiteBalance(const BulkRun& run, int sensor);
  // Surrounding white space removed.
  static Task<bool> updateRed(const BulkRun& run, int sensor);
  static Task<bool> updateBlue(const BulkRun& run, int sensor);
  // Always to image source 1, whatever the sensor; also sets automatic day and night switching.
  static Task<bool> updateIlluminator(const BulkRun& run, int sensor);
  // The template's day and night mode, mapped to the camera's mode and thresholds, to image source 1.
  static Task<bool> updateNightMode(const BulkRun& run, std::string mode);
  static Task<bool> updateDayNightSensitivity(const BulkRun& run, std::string value, int sensor);
  static Task<bool> updateNightDaySensitivity(const BulkRun& run, std::string value, int sensor);

  // ---- streams: the stream record, the stream's index ("1" to "16") as the image source ----
  // True when the camera echoes the element (the GOP length: when it accepts the update).
  static Task<bool> updateStreamCodec(const BulkRun& run, const BulkVideoStream& stream, std::string index);
  static Task<bool> updateStreamResolution(const BulkRun& run, const BulkVideoStream& stream, std::string index);
  static Task<bool> updateStreamFrameRate(const BulkRun& run, const BulkVideoStream& stream, std::string index);
  static Task<bool> updateStreamQuality(const BulkRun& run, const BulkVideoStream& stream, std::string index);
  static Task<bool> updateStreamRateControl(const BulkRun& run, const BulkVideoStream& stream, std::string index);
  static Task<bool> updateStreamMaxBitRate(const BulkRun& run, const BulkVideoStream& stream, std::string index);
  static Task<bool> updateStreamBitRate(const BulkRun& run, const BulkVideoStream& stream, std::string index);
  static Task<bool> updateStreamMaxGop(const BulkRun& run, const BulkVideoStream& stream, std::string index);
  static Task<bool> updateStreamGopLength(const BulkRun& run, const BulkVideoStream& stream, std::string index);
};

// The streams of the Video menu: up to sixteen, each setting stored under its stream's key and
// reported in "video"."videoStream"."sensor-<index>".
class BulkVideoStreamConfig {
 public:
  // The nine keys of one stream index: codec, resolution, frame rate, quality, rate control, maximum
  // bit rate, bitrate, maximum GOP, GOP length.
  using BulkKeys = std::array<BulkList, 9>;

  static Task<void> bulkVideoStream(BulkRun& run);
  // For indexes 1 to 16; any other is std::invalid_argument "Unsupported stream index: <index>".
  static BulkKeys _keysFor(int index);
};

}  // namespace cvm
