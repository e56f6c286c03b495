// The picture steps of the Video menu: exposure and flicker through the camera's picture operations,
// levels, white balance, defog, WDR and the IR illuminator through the bulk request builder.
#include <cmath>

#include "bulk/bulk_video_api.hpp"
#include "bulk/bulk_video_configuration.hpp"
#include "util/text_codec.hpp"
#include "video/video_configuration.hpp"

namespace cvm {
namespace {

using bulk_video::sent;
constexpr std::string_view kNoEcho;
using V = VideoConfiguration;
using BV = BulkVideoConfiguration;
using TextUpdate = Task<Result<Done>> (*)(CameraTarget, std::string, int);
using LevelUpdate = Task<Result<Done>> (*)(CameraTarget, long long, int);

// The exposure and flicker record of a sensor given as text. Null when the template has no video
// part or no basic picture part, when the text is not a decimal number, or when that sensor has no
// entry. The pointer leads into the run's template, so it must not outlive the run.
const BulkPictureBasic* basicOf(const BulkRun& run, const std::string& sensor) {
  const auto& video = run.data().new_video;
  const auto number = text::parseDecimal(sensor);
  if (!video || !video->picture_basic || !number) return nullptr;
  return video->picture_basic->find(*number);
}

// The same lookup for the levels, white balance, defog, WDR and illuminator, with the sensor
// already a number.
const BulkVideo* additionOf(const BulkRun& run, int sensor) {
  const auto& video = run.data().new_video;
  if (!video || !video->picture_addition) return nullptr;
  return video->picture_addition->find(sensor);
}

std::string unchanged(std::string value) { return value; }
// Removes blanks inside the text as well as at its ends, so "A B" becomes "AB"; trimmed keeps the
// inner ones.
std::string withoutBlanks(std::string value) {
  std::erase(value, ' ');
  return value;
}
std::string trimmed(std::string value) { return std::string(text::trim(value)); }

// A text of the sensor's picture record, transformed, to image source = sensor.
Task<bool> textStep(const BulkRun& run, int sensor, std::optional<std::string> BulkVideo::*field,
                    std::string (*transform)(std::string), TextUpdate update) {
  const BulkVideo* record = additionOf(run, sensor);
  // The pointer to member lets one body serve five settings. Without a record or a value the step
  // ends as false and nothing is sent.
  if (record == nullptr || !(record->*field)) co_return false;
  std::string value = transform(*(record->*field));
  const bool ok = co_await sent(run, kNoEcho, update, std::move(value), sensor);
  co_return ok;
}

// A level of the sensor's picture record, cut toward zero.
Task<bool> levelStep(const BulkRun& run, int sensor, std::optional<double> BulkVideo::*field, LevelUpdate update) {
  const BulkVideo* record = additionOf(run, sensor);
  if (record == nullptr || !(record->*field)) co_return false;
  // Cut before the range check: 62.8 becomes 62 and -0.5 becomes 0.
  const double level = std::trunc(*(record->*field));
  // Written as a negated "less than" so that NaN, which compares false, is refused along with the
  // infinities; converting either to long long would be undefined.
  if (!(std::fabs(level) < 1e15)) co_return false;  // no camera level; and 2 x level - 100 must not overflow
  const bool ok = co_await sent(run, kNoEcho, update, static_cast<long long>(level), sensor);
  co_return ok;
}

// The first three texts for upDateNightMode; dtn and ntd are empty when the label brings no
// thresholds.
struct DayNight {
  std::string mode, dtn, ntd;
};

// The template's six day and night labels; any other text goes as it is, without thresholds.
DayNight dayNightFor(const std::string& label) {
  // The comparison is exact, so "auto low" matches none of these and falls through to the last
  // return.
  if (label == "Auto Low") return {"Auto", "1", "1"};
  if (label == "Auto Mid") return {"Auto", "3", "3"};
  // "Manual" gives the same three texts as "Auto High", so the two cannot be told apart in the
  // request.
  if (label == "Auto High" || label == "Manual") return {"Auto", "5", "5"};
  return {label, "", ""};
}

}  // namespace

// ---- exposure ----

Task<bool> BulkVideoAPI::updateExposureProfile(const BulkRun& run, std::string value, std::string sensor) {
  // Not a coroutine: it returns the task made by sent, with both texts moved into the call. The
  // other steps that get their value from the caller work the same way.
  return sent(run, kNoEcho, &V::exposureProfile, std::move(value), std::move(sensor));
}
Task<bool> BulkVideoAPI::updateExposureMethod(const BulkRun& run, std::string value, std::string sensor) {
  return sent(run, kNoEcho, &V::upDateExposureMethod, std::move(value), std::move(sensor));
}
Task<bool> BulkVideoAPI::updateMinExposure(const BulkRun& run, std::string value, std::string sensor) {
  return sent(run, kNoEcho, &V::upDateMinExposure, std::move(value), std::move(sensor));
}
Task<bool> BulkVideoAPI::updateMaxExposure(const BulkRun& run, std::string value, std::string sensor) {
  return sent(run, kNoEcho, &V::upDateMaxExposure, std::move(value), std::move(sensor));
}
Task<bool> BulkVideoAPI::updateExposureOffset(const BulkRun& run, std::string value, std::string sensor) {
  return sent(run, kNoEcho, &V::upDateExposureOffset, std::move(value), std::move(sensor));
}
Task<bool> BulkVideoAPI::updateMaxGain(const BulkRun& run, std::string value, std::string sensor) {
  return sent(run, kNoEcho, &V::upDateMaxGain, std::move(value), std::move(sensor));
}
Task<bool> BulkVideoAPI::updateExposureTime(const BulkRun& run, std::string value, std::string sensor) {
  // This step and updateFrequency pass a parameter name where the others pass kNoEcho.
  return sent(run, "ImageSource.Exposure.Manual.Time", &V::upDateExposureTime, std::move(value), std::move(sensor));
}
Task<bool> BulkVideoAPI::updateManualGain(const BulkRun& run, std::string value, std::string sensor) {
  return sent(run, kNoEcho, &V::upDateManualGain, std::move(value), std::move(sensor));
}

// Takes no value: the frequency comes from the sensor's basic record, and a missing record or
// frequency gives false with nothing sent.
Task<bool> BulkVideoAPI::updateFrequency(const BulkRun& run, std::string sensor) {
  const BulkPictureBasic* record = basicOf(run, sensor);
  if (record == nullptr || !record->frequency) co_return false;
  // A copy, because the record belongs to the run, which is const here.
  std::string value = *record->frequency;
  const bool ok =
      co_await sent(run, "ImageSource.Sensor.FlickerFreq", &V::updateFrequency, std::move(value), std::move(sensor));
  co_return ok;
}

Task<bool> BulkVideoAPI::updateFlickerless(const BulkRun& run, std::string sensor) {
  const BulkPictureBasic* record = basicOf(run, sensor);
  if (record == nullptr) co_return false;
  // Anything other than the text "1" is sent as "Off"; only a missing record stops the step,
  // unlike the frequency, which must be present.
  std::string value = record->flickerMode == "1" ? "On" : "Off";
  const bool ok = co_await sent(run, kNoEcho, &V::updateFlickerless, std::move(value), std::move(sensor));
  co_return ok;
}

// ---- picture ----

Task<bool> BulkVideoAPI::updateBrightness(const BulkRun& run, int sensor) {
  // The four level steps differ only in the field they read and the operation they call; levelStep
  // does the checks and the cut.
  return levelStep(run, sensor, &BulkVideo::brightness, &BV::updateBrightness);
}
Task<bool> BulkVideoAPI::updateContrast(const BulkRun& run, int sensor) {
  return levelStep(run, sensor, &BulkVideo::contrast, &BV::updateContrast);
}
Task<bool> BulkVideoAPI::updateSaturation(const BulkRun& run, int sensor) {
  return levelStep(run, sensor, &BulkVideo::saturation, &BV::updateSaturation);
}
Task<bool> BulkVideoAPI::updateSharpness(const BulkRun& run, int sensor) {
  return levelStep(run, sensor, &BulkVideo::sharpness, &BV::updateSharpness);
}
Task<bool> BulkVideoAPI::updateWDR(const BulkRun& run, int sensor) {
  return textStep(run, sensor, &BulkVideo::wdr_level, unchanged, &BV::updateWDR);
}
Task<bool> BulkVideoAPI::updateAutoDefog(const BulkRun& run, int sensor) {
  return textStep(run, sensor, &BulkVideo::defog, unchanged, &BV::updateAutoDefog);
}
Task<bool> BulkVideoAPI::updateWhiteBalance(const BulkRun& run, int sensor) {
  return textStep(run, sensor, &BulkVideo::white_balance, withoutBlanks, &BV::updateWhiteBalance);
}
Task<bool> BulkVideoAPI::updateRed(const BulkRun& run, int sensor) {
  // Red and blue are texts in the template, not numbers, so they are trimmed and never cut: " 12.5
  // " goes on as "12.5".
  return textStep(run, sensor, &BulkVideo::red, trimmed, &BV::updateRed);
}
Task<bool> BulkVideoAPI::updateBlue(const BulkRun& run, int sensor) {
  return textStep(run, sensor, &BulkVideo::blue, trimmed, &BV::updateBlue);
}

Task<bool> BulkVideoAPI::updateIlluminator(const BulkRun& run, int sensor) {
  const BulkVideo* record = additionOf(run, sensor);
  // Tests whether the switch is present, not whether it is on: a stored false passes and is sent
  // as "0".
  if (record == nullptr || !record->ir_iluminator) co_return false;
  std::string value = *record->ir_iluminator ? "1" : "0";
  std::string imageSource = "1";
  const bool ok = co_await sent(run, kNoEcho, &BV::updateIlluminator, std::move(value), std::move(imageSource));
  co_return ok;
}

Task<bool> BulkVideoAPI::updateNightMode(const BulkRun& run, std::string mode) {
  // Turns the one label into mode and thresholds: "Auto Mid" becomes "Auto", "3", "3".
  DayNight camera = dayNightFor(mode);
  std::string imageSource = "1";
  const bool ok = co_await sent(run, kNoEcho, &V::upDateNightMode, std::move(camera.mode), std::move(camera.dtn),
                                std::move(camera.ntd), std::move(imageSource));
  co_return ok;
}

Task<bool> BulkVideoAPI::updateDayNightSensitivity(const BulkRun& run, std::string value, int sensor) {
  // The value goes on as the caller gave it; the sensor number becomes text, 3 to "3", for the
  // camera operation.
  return sent(run, kNoEcho, &V::upDateDTNConfiguredThreshold, std::move(value), std::to_string(sensor));
}
Task<bool> BulkVideoAPI::updateNightDaySensitivity(const BulkRun& run, std::string value, int sensor) {
  return sent(run, kNoEcho, &V::upDateNTDConfiguredThreshold, std::move(value), std::to_string(sensor));
}

}  // namespace cvm
