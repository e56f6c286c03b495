// The Video menu: the exposure group of sensors 1 to 4, then the picture group of sensors 1 to 4, then
// the streams. Each step is awaited before the next, so the camera gets the settings in this order.
#include "bulk/bulk_video_api.hpp"

namespace cvm::bulk_steps {
namespace {

using bulk_video::valueOf;

using Keys = std::array<BulkList, 4>;  // sensors 1 to 4
#define CVM_SENSOR_KEYS(k) Keys{BulkList::k, BulkList::s2##k, BulkList::s3##k, BulkList::s4##k}
// Sensor 2 has no illuminator or day and night keys: its slot is never used.
#define CVM_SENSOR_KEYS_NO_2(k) Keys{BulkList::k, BulkList::k, BulkList::s3##k, BulkList::s4##k}

// A feature list of the Video menu (0 exposure, 1 picture, 2 streams); none when absent or null.
std::optional<std::vector<std::string>> featureList(const BulkVideoConfig& video, int group) {
  const auto* listed = video.managed_features->find(group);
  if (listed == nullptr || !listed->has_value()) return std::nullopt;
  return std::vector<std::string>((*listed)->begin(), (*listed)->end());
}

std::string sensorName(int sensor) { return "sensor-" + std::to_string(sensor); }

// The sensor's map of one picture group, looked up afresh: writing into the report moves its members.
Json& sensorMap(BulkRun& run, std::string_view group, int sensor) {
  return BulkRun::within(BulkRun::within(run.section("video"), group), sensorName(sensor));
}

// ---- exposure ----

using BasicAdapter = Task<bool> (*)(const BulkRun&, std::string value, std::string sensor);

struct BasicStep {
  const char* feature;
  std::optional<std::string> BulkPictureBasic::*field;
  BasicAdapter adapter;
  Keys keys;
  const char* reportName;
};

// The frequency and flickerless steps read the template themselves.
Task<bool> frequency(const BulkRun& run, std::string, std::string sensor) {
  return BulkVideoAPI::updateFrequency(run, std::move(sensor));
}
Task<bool> flickerless(const BulkRun& run, std::string, std::string sensor) {
  return BulkVideoAPI::updateFlickerless(run, std::move(sensor));
}

// The maximum gain has no feature name of its own: it goes with the manual gain's.
const BasicStep kBasicSteps[] = {
    {"Exposure Profile", &BulkPictureBasic::exposure_profile, &BulkVideoAPI::updateExposureProfile,
     CVM_SENSOR_KEYS(exposureProfile), "exposure_profile"},
    {"Exposure Method", &BulkPictureBasic::exposure_method, &BulkVideoAPI::updateExposureMethod,
     CVM_SENSOR_KEYS(exposureMethod), "exposure_method"},
    {"Min Exposure (Sec)", &BulkPictureBasic::min_exposure, &BulkVideoAPI::updateMinExposure,
     CVM_SENSOR_KEYS(minExposure), "min_exposure"},
    {"Max Exposure (Sec)", &BulkPictureBasic::max_exposure, &BulkVideoAPI::updateMaxExposure,
     CVM_SENSOR_KEYS(maxExposure), "max_exposure"},
    {"Exposure Offset", &BulkPictureBasic::exposure_offset, &BulkVideoAPI::updateExposureOffset,
     CVM_SENSOR_KEYS(exposureOffset), "exposure_Offset"},
    {"Manual Gain (db)", &BulkPictureBasic::max_gain, &BulkVideoAPI::updateMaxGain, CVM_SENSOR_KEYS(maxGain),
     "max_gain"},
    {"Exposure (sec)", &BulkPictureBasic::exposure, &BulkVideoAPI::updateExposureTime, CVM_SENSOR_KEYS(exposureTime),
     "exposure_time"},
    {"Manual Gain (db)", &BulkPictureBasic::manual_gain, &BulkVideoAPI::updateManualGain,
     CVM_SENSOR_KEYS(manualGain), "manual_gain"},
    {"Frequency", &BulkPictureBasic::frequency, &frequency, CVM_SENSOR_KEYS(frequency), "frequency"},
    {"Flickerless Mode", &BulkPictureBasic::flickerMode, &flickerless, CVM_SENSOR_KEYS(flickerlessMode),
     "flickerlessMode"},
};

Task<void> pictureBasic(BulkRun& run, const BulkVideoConfig& video) {
  const auto features = featureList(video, 0);
  if (!video.picture_basic || !features) co_return;
  BulkRun::within(run.section("video"), "pictureBasic");
  for (int sensor = 1; sensor <= 4; ++sensor) {
    const BulkPictureBasic* record = video.picture_basic->find(sensor);
    if (record == nullptr) continue;
    sensorMap(run, "pictureBasic", sensor);
    for (const BasicStep& step : kBasicSteps) {
      const std::optional<std::string>& value = record->*step.field;
      if (!checkFeature(features, step.feature, value)) continue;
      std::string sent = *value;
      std::string sensorText = std::to_string(sensor);
      const bool ok = co_await step.adapter(run, std::move(sent), std::move(sensorText));
      const BulkList key = step.keys[sensor - 1];
      run.store(key, ok);
      run.writeEntry(sensorMap(run, "pictureBasic", sensor), key, step.reportName, *value);
    }
  }
}

// ---- picture ----

using AdditionAdapter = Task<bool> (*)(const BulkRun&, int sensor);

// A step of the picture group. A step without a feature name belongs to the main step before it: it
// runs right after that step, when that step ran with the value "Manual" and its own value is present.
struct AdditionStep {
  const char* feature;
  Json (*value)(const BulkVideo&);
  AdditionAdapter adapter;
  Keys keys;
  const char* reportName;
  bool sensor2;  // sensor 2 has no illuminator or day and night settings
};

const BulkVideo& additionSettings(const BulkRun& run, int sensor) {
  return *run.data().new_video->picture_addition->find(sensor);
}

// The day and night adapters take their value from the caller.
Task<bool> nightMode(const BulkRun& run, int sensor) {
  return BulkVideoAPI::updateNightMode(run, *additionSettings(run, sensor).day_night_mode);
}
Task<bool> dayNightSensitivity(const BulkRun& run, int sensor) {
  return BulkVideoAPI::updateDayNightSensitivity(run, *additionSettings(run, sensor).day_night_sensitivity, sensor);
}
Task<bool> nightDaySensitivity(const BulkRun& run, int sensor) {
  return BulkVideoAPI::updateNightDaySensitivity(run, *additionSettings(run, sensor).night_day_sensitivity, sensor);
}

#define CVM_FIELD(f) [](const BulkVideo& r) { return valueOf(r.f); }
const AdditionStep kAdditionSteps[] = {
    {"Brightness", CVM_FIELD(brightness), &BulkVideoAPI::updateBrightness, CVM_SENSOR_KEYS(brightness),
     "brightness", true},
    {"Contrast", CVM_FIELD(contrast), &BulkVideoAPI::updateContrast, CVM_SENSOR_KEYS(contrast), "contrast", true},
    {"Saturation", CVM_FIELD(saturation), &BulkVideoAPI::updateSaturation, CVM_SENSOR_KEYS(saturation),
     "saturation", true},
    {"Sharpness", CVM_FIELD(sharpness), &BulkVideoAPI::updateSharpness, CVM_SENSOR_KEYS(sharpness), "sharpness",
     true},
    {"WDR", CVM_FIELD(wdr_level), &BulkVideoAPI::updateWDR, CVM_SENSOR_KEYS(wdr), "wdrLevel", true},
    {"Defog", CVM_FIELD(defog), &BulkVideoAPI::updateAutoDefog, CVM_SENSOR_KEYS(defog), "defog", true},
    {"White Balance", CVM_FIELD(white_balance), &BulkVideoAPI::updateWhiteBalance, CVM_SENSOR_KEYS(whiteBalance),
     "whiteBalance", true},
    {nullptr, CVM_FIELD(blue), &BulkVideoAPI::updateBlue, CVM_SENSOR_KEYS(blue), "blue", true},
    {nullptr, CVM_FIELD(red), &BulkVideoAPI::updateRed, CVM_SENSOR_KEYS(red), "red", true},
    {"IR Illuminator", CVM_FIELD(ir_iluminator), &BulkVideoAPI::updateIlluminator,
     CVM_SENSOR_KEYS_NO_2(irIlluminator), "ir_iluminator", false},
    {"Day/Night Mode", CVM_FIELD(day_night_mode), &nightMode, CVM_SENSOR_KEYS_NO_2(dayNightMode), "dayNightMode",
     false},
    {nullptr, CVM_FIELD(day_night_sensitivity), &dayNightSensitivity, CVM_SENSOR_KEYS_NO_2(dayNightSensitivity),
     "dayNightSensitivity", false},
    {nullptr, CVM_FIELD(night_day_sensitivity), &nightDaySensitivity, CVM_SENSOR_KEYS_NO_2(nightDaySensitivity),
     "nightDaySensitivity", false},
};
#undef CVM_FIELD

Task<void> additionSteps(BulkRun& run, int sensor, const BulkVideo& record,
                         const std::optional<std::vector<std::string>>& features) {
  bool manual = false;  // the last main step ran with "Manual"
  for (const AdditionStep& step : kAdditionSteps) {
    if (sensor == 2 && !step.sensor2) continue;
    Json value = step.value(record);
    if (step.feature != nullptr) {
      const bool gated = checkFeature(features, step.feature, !value.is_null());
      manual = gated && value.is_string() && value.get_ref<const std::string&>() == "Manual";
      if (!gated) continue;
    } else if (!manual || value.is_null()) {
      continue;
    }
    const bool ok = co_await step.adapter(run, sensor);
    const BulkList key = step.keys[sensor - 1];
    run.store(key, ok);
    run.writeEntry(sensorMap(run, "pictureAddition", sensor), key, step.reportName, std::move(value));
  }
}

Task<void> pictureAddition(BulkRun& run, const BulkVideoConfig& video) {
  const auto features = featureList(video, 1);
  if (!video.picture_addition || !features) co_return;
  BulkRun::within(run.section("video"), "pictureAddition");
  for (int sensor = 1; sensor <= 4; ++sensor) {
    const BulkVideo* record = video.picture_addition->find(sensor);
    // Sensor 4's map is there even when the template holds no record for it.
    if (record != nullptr || sensor == 4) sensorMap(run, "pictureAddition", sensor);
    if (record != nullptr) co_await additionSteps(run, sensor, *record, features);
  }
}

#undef CVM_SENSOR_KEYS
#undef CVM_SENSOR_KEYS_NO_2

}  // namespace

Task<void> videoMenu(BulkRun& run) {
  const BulkVideoConfig& video = *run.data().new_video;
  run.report()["video"] = Json::object();
  co_await pictureBasic(run, video);
  co_await pictureAddition(run, video);
  co_await BulkVideoStreamConfig::bulkVideoStream(run);
}

}  // namespace cvm::bulk_steps
