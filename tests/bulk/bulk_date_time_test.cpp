// The "Date, Time & Location" menu of a bulk run: the clock, its formats and the on-screen display.
#include "bulk_step_support.hpp"

namespace cvm::test {
namespace {

// Pasted into the template as raw JSON, so the text must stay a valid array. An entry enables its
// settings: with only "Time Zone" listed, a template that carries a date and a "Manual" set_time
// sends nothing, because "Set Time" covers the NTP switch and the date that follows it.
constexpr const char* kClockFeatures = R"(["Time Format","Date Display Format","Time Zone","Set Time"])";
// The display format and the position have no entry of their own, yet the cases below expect both
// to be sent with this list.
constexpr const char* kOsdFeatures = R"(["Text Size","Date Time","Camera Name"])";

// A template of the menu with its feature list and the given parts.
std::string menu(const std::string& features, const std::string& parts) {
  // Plain concatenation without escaping: features must be a complete JSON value, an array or the
  // bare word null, and parts must be one or more "key":value members without outer braces. Empty
  // parts would leave a comma before the closing brace, which is invalid JSON. With "null" the
  // text reads "date_osd_managed_feature":null followed by the parts.
  return R"({"selected_menus":["Date, Time & Location"],"date_osd_managed_feature":)" + features + "," + parts + "}";
}

using BulkDateTimeTest = BulkStepTest;

// The expected order is time format, date format, time zone, NTP switch, and then either date and
// time or the NTP server. The first two cases supply both kinds of value, so they also prove that
// "Manual" ignores ntp_server and "Via NTP" ignores date and time. The NTP switch, date and time
// are expected over plain HTTP, the other settings over HTTPS.
TEST_F(BulkDateTimeTest, ClockIsSetByHandOrByNtp) {
  // Each case holds a name, the template, the expected request log and the expected report, where
  // CAM takes the place of the camera's address. "15-08-2024" splits into Day=15, Month=08 and
  // Year=2024, and "09:30:15" into Hour=09 and Minute=30, while the report keeps the full input.
  // "2024/08/15" has no dash and "0930" no colon, so each stays one part and fails unsent, after
  // the NTP switch has already gone out.
  const Case cases[] = {
      {"by hand: NTP off, then date and time, seconds left out",
       menu(kClockFeatures,
            R"("date_time":{"date":"15-08-2024","time":"09:30:15","time_format":"24","date_format":"DD/MM/YYYY",)"
            R"("time_zone":"UTC+1","set_time":"Manual","ntp_server":"pool.example"})"),
       "https /kAPI/element.cgi?action=update&Time.ServerTime.Format=24\n"
       "https /kAPI/element.cgi?action=update&Time.ServerDate.Format=DD%2FMM%2FYYYY\n"
       "https /kAPI/element.cgi?action=update&Time.ServerTime.TimeZone=UTC%2B1\n"
       "http /kAPI/element.cgi?action=update&Time.NTP.Enabled=0\n"
       "http /kAPI/element.cgi?action=update&Time.ServerDate.Day=15&Time.ServerDate.Month=08"
       "&Time.ServerDate.Year=2024\n"
       "http /kAPI/element.cgi?action=update&Time.ServerTime.Hour=09&Time.ServerTime.Minute=30\n",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"data_time":{"TimeFormat_setup":{"time_format":"24",)"
       R"("Status":true},"DateFormat__setup":{"date_format":"DD/MM/YYYY","Status":true},)"
       R"("TimeZone_setup":{"time_zone":"UTC+1","Status":true},"Enable_NTP":{"set_time":"Manual",)"
       R"("Status":true},"Date_setup":{"date_setup":"15-08-2024","Status":true},)"
       R"("Time_setup":{"time_setup":"09:30:15",)"
       R"("Status":true}},"analytics":{}}})"},
      {"via NTP: only the server after the switch",
       menu(kClockFeatures,
            R"("date_time":{"date":"15-08-2024","time":"09:30","set_time":"Via NTP","ntp_server":"pool.example"})"),
       "http /kAPI/element.cgi?action=update&Time.NTP.Enabled=1\n"
       "https /kAPI/element.cgi?action=update&Time.NTP.Server=pool.example\n",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"data_time":{"Enable_NTP":{"set_time":"Via NTP",)"
       R"("Status":true},"Ntp_Server":{"ntp_server":"pool.example","Status":true}},)"
       R"("analytics":{}}})"},
      {"a date of one part", menu(kClockFeatures, R"("date_time":{"date":"2024/08/15","set_time":"Manual"})"),
       "http /kAPI/element.cgi?action=update&Time.NTP.Enabled=0\n",
       R"({"status":false,"ip_address":"CAM","failed_operations":["dateSetup"],)"
       R"("bulkReportMap":{"data_time":{"Enable_NTP":{"set_time":"Manual",)"
       R"("Status":true},"Date_setup":{"date_setup":"2024/08/15","Status":false}},)"
       R"("analytics":{}}})"},
      {"a time of one part", menu(kClockFeatures, R"("date_time":{"time":"0930","set_time":"Manual"})"),
       "http /kAPI/element.cgi?action=update&Time.NTP.Enabled=0\n",
       R"({"status":false,"ip_address":"CAM","failed_operations":["timeSetup"],)"
       R"("bulkReportMap":{"data_time":{"Enable_NTP":{"set_time":"Manual",)"
       R"("Status":true},"Time_setup":{"time_setup":"0930","Status":false}},"analytics":{}}})"},
      {"no \"Set Time\": no clock at all",
       menu(R"(["Time Zone"])", R"("date_time":{"date":"15-08-2024","set_time":"Manual"})"),
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"data_time":{},"analytics":{}}})"},
      {"no feature list: no section", menu("null", R"("date_time":{"time_zone":"UTC"})"),
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"analytics":{}}})"},
  };
  expectCases(cases);
}

// The sensor's key in the template, "3", becomes ImageSourceId=3 in the requests and the prefix
// "Sensor-3" in the report. The date display is set through OSD.8 and the camera name through
// OSD.7, where false is sent as Enabled=0.
TEST_F(BulkDateTimeTest, OnScreenDisplayOfOneSensor) {
  // The position travels percent-encoded as 10%2C10 but is reported as "10,10". A text size
  // without a height fails before any request, and the report shows the missing height as null
  // beside the values that were given.
  const Case cases[] = {
      {"sensor 3 only; the date display runs without a text size; the camera name has no entry",
       menu(kOsdFeatures,
            R"("osd":{"3":{"dateTimeEnable":"1","displayFormat":"YYYY-MM-DD","position":"10,10",)"
            R"("cameraName":false}})"),
       "https /kAPI/element.cgi?action=update&OSD.8.Enabled=1&ImageSourceId=3\n"
       "https /kAPI/element.cgi?action=update&OSD.8.Type=YYYY-MM-DD&ImageSourceId=3\n"
       "https /kAPI/element.cgi?action=update&OSD.8.Coordinates=10%2C10&ImageSourceId=3\n"
       "https /kAPI/element.cgi?action=update&OSD.7.Enabled=0&ImageSourceId=3\n",
       R"({"status":true,"ip_address":"CAM",)"
       R"("bulkReportMap":{"osd":{"Sensor-3":{"Sensor-3_Date_Time":{"date_time":"1",)"
       R"("Status":true},"Sensor-3_Date_Display_Format":{"date_display_format":"YYYY-MM-DD",)"
       R"("Status":true},"Sensor-3_Position":{"position":"10,10","Status":true}}},)"
       R"("analytics":{}}})"},
      {"a text size without height", menu(kOsdFeatures, R"("osd":{"1":{"textSize":{"width":"2","label":"L"}}})"),
       "",
       R"({"status":false,"ip_address":"CAM","failed_operations":["textSize"],)"
       R"("bulkReportMap":{"osd":{"Sensor-1":{"Sensor-1_Text_Size":{"text_size":{"width":"2",)"
       R"("height":null,"label":"L"},"Status":false}}},"analytics":{}}})"},
  };
  expectCases(cases);
}

TEST_F(BulkDateTimeTest, RefusedSettingsFailTheirKeysAndTheClockGoesOn) {
  // Must be set before the cases run. The refused NTP switch must not hold back the date and time,
  // nor the refused display format the position: all five requests are still expected, and just
  // the two refused keys appear in failed_operations, in the order they ran.
  refuseSettings(camera, {"Time.NTP.Enabled", "OSD.8.Type"});
  const Case cases[] = {
      {"NTP switch and a date format refused",
       menu(kClockFeatures, R"("date_time":{"date":"15-08-2024","time":"09:30","set_time":"Manual"},)"
                            R"("osd":{"3":{"displayFormat":"YYYY-MM-DD","position":"10,10"}})"),
       "http /kAPI/element.cgi?action=update&Time.NTP.Enabled=0\n"
       "http /kAPI/element.cgi?action=update&Time.ServerDate.Day=15&Time.ServerDate.Month=08"
       "&Time.ServerDate.Year=2024\n"
       "http /kAPI/element.cgi?action=update&Time.ServerTime.Hour=09&Time.ServerTime.Minute=30\n"
       "https /kAPI/element.cgi?action=update&OSD.8.Type=YYYY-MM-DD&ImageSourceId=3\n"
       "https /kAPI/element.cgi?action=update&OSD.8.Coordinates=10%2C10&ImageSourceId=3\n",
       R"({"status":false,"ip_address":"CAM","failed_operations":["enableNTP","s3dateDisplayFormat"],)"
       R"("bulkReportMap":{"data_time":{"Enable_NTP":{"set_time":"Manual","Status":false},)"
       R"("Date_setup":{"date_setup":"15-08-2024","Status":true},"Time_setup":{"time_setup":"09:30",)"
       R"("Status":true}},"osd":{"Sensor-3":{"Sensor-3_Date_Display_Format":{"date_display_format":"YYYY-MM-DD",)"
       R"("Status":false},"Sensor-3_Position":{"position":"10,10","Status":true}}},)"
       R"("analytics":{}}})"},
  };
  expectCases(cases);
}

// NTP settings count only when the camera echoes them: a plain "OK" is no confirmation.
TEST_F(BulkDateTimeTest, NtpSettingsNeedTheCameraToEchoThem) {
  // Every update now gets status 200 with a body that names no setting. The time zone still counts
  // as taken on that answer, so the case separates the two ways of judging a reply.
  camera.route(
      "/kAPI/element.cgi", [](const Request&) -> Task<Reply> { co_return Reply::text(200, "OK\n", "text/plain"); },
      true);
  // The unconfirmed switch does not stop the run: the NTP server is still sent, and both keys fail
  // separately.
  const Case cases[] = {
      {"time zone taken, NTP not confirmed",
       menu(kClockFeatures, R"("date_time":{"time_zone":"UTC","set_time":"Via NTP","ntp_server":"pool.example"})"),
       "https /kAPI/element.cgi?action=update&Time.ServerTime.TimeZone=UTC\n"
       "http /kAPI/element.cgi?action=update&Time.NTP.Enabled=1\n"
       "https /kAPI/element.cgi?action=update&Time.NTP.Server=pool.example\n",
       R"({"status":false,"ip_address":"CAM","failed_operations":["enableNTP","ntpServer"],)"
       R"("bulkReportMap":{"data_time":{"TimeZone_setup":{"time_zone":"UTC","Status":true},)"
       R"("Enable_NTP":{"set_time":"Via NTP","Status":false},"Ntp_Server":{"ntp_server":"pool.example",)"
       R"("Status":false}},"analytics":{}}})"},
  };
  expectCases(cases);
}

}  // namespace
}  // namespace cvm::test
