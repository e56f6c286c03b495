// The "Date, Time & Location" menu: the camera's clock and its display formats (section "data_time"),
// then the on-screen display of sensors 1 to 4 (section "osd", one map per sensor).
#include <array>
#include <string>
#include <vector>

#include "bulk/bulk_run.hpp"
#include "bulk/bulk_step_call.hpp"
#include "maintenance/date_and_time.hpp"
#include "video/osd_configuration.hpp"

namespace cvm::bulk_steps {
namespace {

// Compared exactly with the template's set_time; any other text means that the clock is set by
// hand.
constexpr std::string_view kViaNtp = "Via NTP";

// The text split at every `separator`, empty parts kept.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  // Each round cuts one part, and the part after the last separator ends the loop. "10:30" gives
  // "10" and "30", "10:" gives "10" and an empty part, and an empty text gives one empty part, so
  // the result always has at least one.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Searches by exact name and ignores the value, so a setting that the camera echoes with another
// value still counts as present.
bool holds(const OrderedPairs& pairs, std::string_view key) {
  for (const auto& pair : pairs)
    if (pair.first == key) return true;
  return false;
}

// One clock setting that the camera takes as a single value.
template <auto Update>
Task<bool> clockValue(const BulkRun& run, std::string value) {
  // The closure owns the text, so the request does not depend on the caller's string while the
  // step waits. The setting is chosen by the template argument Update, which lets one body serve
  // the time format, the date format and the time zone.
  auto send = [value = std::move(value)](CameraTarget camera) { return Update(std::move(camera), value); };
  Task<bool> step = cameraStep(run, std::move(send));
  co_return co_await std::move(step);
}

// NTP on or off and the NTP server count only when the camera echoes the setting.
Task<bool> updateNTP(const BulkRun& run, std::string value) {
  auto send = [value = std::move(value)](CameraTarget camera) { return DateAndTime::updateNTP(std::move(camera), value); };
  auto echoed = [](const OrderedPairs& pairs) { return holds(pairs, "Time.NTP.Enabled"); };
  Task<bool> step = cameraStep(run, std::move(send), std::move(echoed));
  co_return co_await std::move(step);
}

Task<bool> updateNTPServer(const BulkRun& run, std::string server) {
  auto send = [server = std::move(server)](CameraTarget camera) {
    return DateAndTime::updateNTPServer(std::move(camera), server);
  };
  // Judged by name as in updateNTP: an answer without this setting makes the step false.
  auto echoed = [](const OrderedPairs& pairs) { return holds(pairs, "Time.NTP.Server"); };
  Task<bool> step = cameraStep(run, std::move(send), std::move(echoed));
  co_return co_await std::move(step);
}

// Day, month and year; fewer than three parts sends nothing.
Task<bool> updateDate(const BulkRun& run, const std::string& date) {
  // "31-12-2024" becomes "31", "12" and "2024", handed on in that order. The order is taken as the
  // text has it, so the template must put the day first; parts after the third are ignored.
  std::vector<std::string> parts = split(date, '-');
  if (parts.size() < 3) co_return false;
  auto send = [parts = std::move(parts)](CameraTarget camera) {
    return DateAndTime::updateDate(std::move(camera), parts[0], parts[1], parts[2]);
  };
  Task<bool> step = cameraStep(run, std::move(send));
  co_return co_await std::move(step);
}

// Hour and minute; seconds are not sent, fewer than two parts sends nothing.
Task<bool> updateTime(const BulkRun& run, const std::string& time) {
  // "14:05:30" sends "14" and "05", while "14" alone is one part and ends the step before the
  // camera is asked.
  std::vector<std::string> parts = split(time, ':');
  if (parts.size() < 2) co_return false;
  auto send = [parts = std::move(parts)](CameraTarget camera) {
    return DateAndTime::updateTime(std::move(camera), parts[0], parts[1]);
  };
  Task<bool> step = cameraStep(run, std::move(send));
  co_return co_await std::move(step);
}

// Each setting is sent, stored and reported before the next one starts. The report shows the value
// from the template, not one read back from the camera, with the outcome beside it.
Task<void> dateTimeSteps(BulkRun& run, const BulkDateTime& t) {
  const auto& features = run.data().date_osd_managed_feature;
  run.section("data_time");
  // The value is dereferenced inside the block, which relies on checkFeature being false when the
  // optional is empty. The blocks below rest on the same rule.
  if (checkFeature(features, "Time Format", t.time_format)) {
    const bool ok = co_await clockValue<&DateAndTime::updateTimeFormat>(run, *t.time_format);
    storeAndReport(run, BulkList::timeFormat, ok, run.section("data_time"), "time_format", *t.time_format);
  }
  if (checkFeature(features, "Date Display Format", t.date_format)) {
    const bool ok = co_await clockValue<&DateAndTime::updateDateFormat>(run, *t.date_format);
    storeAndReport(run, BulkList::dateFormat, ok, run.section("data_time"), "date_format", *t.date_format);
  }
  if (checkFeature(features, "Time Zone", t.time_zone)) {
    const bool ok = co_await clockValue<&DateAndTime::updateTimeZone>(run, *t.time_zone);
    storeAndReport(run, BulkList::timeZone, ok, run.section("data_time"), "time_zone", *t.time_zone);
  }
  // "Set Time" governs everything from here on: without it the NTP server, the date and the time
  // stay untouched, even when the template fills them in.
  if (!checkFeature(features, "Set Time", t.set_time)) co_return;
  // The clock is set by NTP or by hand; a failed switch does not stop the setting that follows it.
  const bool viaNtp = *t.set_time == kViaNtp;
  const bool switched = co_await updateNTP(run, viaNtp ? "1" : "0");
  storeAndReport(run, BulkList::enableNTP, switched, run.section("data_time"), "set_time", *t.set_time);
  // The two ways exclude each other. With NTP on, a date and a time in the template are neither
  // sent nor reported.
  if (viaNtp) {
    if (t.ntp_server) {
      const bool ok = co_await updateNTPServer(run, *t.ntp_server);
      storeAndReport(run, BulkList::ntpServer, ok, run.section("data_time"), "ntp_server", *t.ntp_server);
    }
    co_return;
  }
  // Date and time are tested separately, so a template may set one without the other.
  if (t.date) {
    const bool ok = co_await updateDate(run, *t.date);
    storeAndReport(run, BulkList::dateSetup, ok, run.section("data_time"), "date_setup", *t.date);
  }
  if (t.time) {
    const bool ok = co_await updateTime(run, *t.time);
    storeAndReport(run, BulkList::timeSetup, ok, run.section("data_time"), "time_setup", *t.time);
  }
}

// The on-screen display keys of one sensor.
struct OsdKeys {
  // kOsdKeys fills these by position, so a change of the order here has to be made in its rows
  // too.
  BulkList textSize, dateTime, format, position, cameraName;
};
// Row n - 1 belongs to sensor n: sensor 3 finds s3textSize in row 2. Sensor 1's keys carry no
// prefix.
constexpr std::array<OsdKeys, 4> kOsdKeys{{
    {BulkList::textSize, BulkList::dateTime, BulkList::dateDisplayFormat, BulkList::position, BulkList::cameraName},
    {BulkList::s2textSize, BulkList::s2dateTime, BulkList::s2dateDisplayFormat, BulkList::s2position,
     BulkList::s2cameraName},
    {BulkList::s3textSize, BulkList::s3dateTime, BulkList::s3dateDisplayFormat, BulkList::s3position,
     BulkList::s3cameraName},
    {BulkList::s4textSize, BulkList::s4dateTime, BulkList::s4dateDisplayFormat, BulkList::s4position,
     BulkList::s4cameraName},
}};

// One on-screen display setting of a sensor.
template <auto Update>
Task<bool> osdValue(const BulkRun& run, std::string value, std::string sensor) {
  auto send = [value = std::move(value), sensor = std::move(sensor)](CameraTarget camera) {
    return Update(std::move(camera), value, sensor);
  };
  Task<bool> step = cameraStep(run, std::move(send));
  co_return co_await std::move(step);
}

// Height and width are both needed; without either nothing is sent.
Task<bool> updateOsdTextSize(const BulkRun& run, const TextSize& size, std::string sensor) {
  // The false is still stored and reported by osdSteps, so a half-filled text size shows up as a
  // failed key.
  if (!size.height || !size.width) co_return false;
  auto send = [height = *size.height, width = *size.width, sensor = std::move(sensor)](CameraTarget camera) {
    return OsdConfiguration::updateOsdTextSize(std::move(camera), height, width, sensor);
  };
  Task<bool> step = cameraStep(run, std::move(send));
  co_return co_await std::move(step);
}

Task<void> osdSteps(BulkRun& run, int n, const BulkOSD& osd) {
  const auto& features = run.data().date_osd_managed_feature;
  // Requires n from 1 to 4, as the index is not checked; the loop in dateTimeMenu keeps to that
  // range.
  const OsdKeys& keys = kOsdKeys[n - 1];
  const std::string sensor = std::to_string(n);
  const std::string map = "Sensor-" + sensor;
  // Finds the sensor's map anew for every entry, so no reference into the report is held while a
  // step is awaited. The bare call that follows asks for the map even if no setting of this sensor
  // is applied.
  auto where = [&run, &map]() -> Json& { return BulkRun::within(run.section("osd"), map); };
  where();
  if (checkFeature(features, "Text Size", osd.textSize)) {
    const bool ok = co_await updateOsdTextSize(run, *osd.textSize, sensor);
    storeAndReport(run, keys.textSize, ok, where(), "text_size", osd.textSize->toJson());
  }
  if (checkFeature(features, "Date Time", osd.dateTimeEnable)) {
    const bool ok = co_await osdValue<&OsdConfiguration::updateOsdDateTimeEnabled>(run, *osd.dateTimeEnable, sensor);
    storeAndReport(run, keys.dateTime, ok, where(), "date_time", *osd.dateTimeEnable);
  }
  // The display format and the position are not looked up in the feature list; being present in
  // the template is enough to send them.
  if (osd.displayFormat) {
    const bool ok = co_await osdValue<&OsdConfiguration::updateOsdDateTimeFormat>(run, *osd.displayFormat, sensor);
    storeAndReport(run, keys.format, ok, where(), "date_display_format", *osd.displayFormat);
  }
  if (osd.position) {
    const bool ok = co_await osdValue<&OsdConfiguration::updateOsdDateTimePosition>(run, *osd.position, sensor);
    storeAndReport(run, keys.position, ok, where(), "position", *osd.position);
  }
  // The camera name has a result but no report entry.
  if (checkFeature(features, "Camera Name", osd.cameraName)) {
    // The camera name is a switch here, not a text, and goes out as "1" or "0".
    const bool ok =
        co_await osdValue<&OsdConfiguration::updateOsdCameraNameEnabled>(run, *osd.cameraName ? "1" : "0", sensor);
    run.store(keys.cameraName, ok);
  }
}

}  // namespace

// The clock and the on-screen display do not depend on each other: a template without date_time
// still has its display settings applied, and the reverse.
Task<void> dateTimeMenu(BulkRun& run) {
  const BulkConfigData& data = run.data();
  if (data.date_time) co_await dateTimeSteps(run, *data.date_time);
  if (!data.osd) co_return;
  run.section("osd");
  // A sensor that the template does not list gives a null pointer and is skipped, with no map of
  // its own.
  for (int n = 1; n <= 4; ++n) {
    if (const BulkOSD* osd = data.osd->find(n)) co_await osdSteps(run, n, *osd);
  }
}

}  // namespace cvm::bulk_steps
