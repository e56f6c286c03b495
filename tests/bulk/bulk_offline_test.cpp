// The offline recording menu and the corridor mode of a bulk run.
#include "bulk_step_support.hpp"

namespace cvm::test {
namespace {

using BulkOfflineTest = BulkStepTest;

// Each value present becomes its own request, in the order address, pre-event, post-event; an
// absent one leaves neither a request nor a report entry. The menu must be selected and its part
// present, since either one alone sends nothing.
TEST_F(BulkOfflineTest, OfflineRecordingSendsThePresentValues) {
  // The "analytics" object appears in each of these reports, even where selected_menus is an empty
  // list. The corridor cases that leave selected_menus out expect no such object.
  const Case cases[] = {
      {"all three",
       R"({"selected_menus":["Offline Recording"],)"
       R"("offline_recording":{"record_ip_address":"10.0.0.9","pre_event":"5","post_event":"10"}})",
       "https /kAPI/element.cgi?action=update&Record.Backfill.Monitored.IPAddress=10.0.0.9\n"
       "https /kAPI/element.cgi?action=update&Record.Duration.Pre=5\n"
       "https /kAPI/element.cgi?action=update&Record.Duration.Post=10\n",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"analytics":{},)"
       R"("offlineRecording":{"Record_IP_Address":{"recordIPAddress":"10.0.0.9",)"
       R"("Status":true},"Pre_Event":{"preEvent":"5","Status":true},"Post_Event":{"postEvent":"10",)"
       R"("Status":true}}}})"},
      {"only the post-event time",
       R"({"selected_menus":["Offline Recording"],"offline_recording":{"post_event":"10"}})",
       "https /kAPI/element.cgi?action=update&Record.Duration.Post=10\n",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"analytics":{},)"
       R"("offlineRecording":{"Post_Event":{"postEvent":"10",)"
       R"("Status":true}}}})"},
      {"selected without its part", R"({"selected_menus":["Offline Recording"]})",
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"analytics":{}}})"},
      {"its part without the menu", R"({"selected_menus":[],"offline_recording":{"post_event":"10"}})",
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"analytics":{}}})"},
  };
  expectCases(cases);
}

// Corridor mode depends on feature set "0" and not on selected_menus. The sensor is the key inside
// picture_basic, so "2" gives ImageSourceId=2 in the request and "sensor-2" in the report.
TEST_F(BulkOfflineTest, CorridorModeRunsWhateverTheSelectedMenus) {
  // The second template lists the sensors as 4, 1, 2, 3 and still expects requests and report
  // entries for 1, 2, 3, 4. An empty mode is skipped without an entry, while "SIDEWAYS" is
  // reported as failed although no request went out. The last two cases differ in the report: a
  // feature set 0 without "Corridor Mode" leaves an empty pictureBasic, whereas a null set 0
  // leaves no video section at all, even with the mode listed under set "1".
  const Case cases[] = {
      {"sensor 2 without the Video menu",
       R"({"selected_menus":["Security"],"new_video":{"managed_features":{"0":["Corridor Mode"]},)"
       R"("picture_basic":{"2":{"corridor_mode":"90DEG"}}}})",
       "https /kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=90DEG&ImageSourceId=2\n",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"analytics":{},)"
       R"("video":{"pictureBasic":{"sensor-2":{"Sensor-2_Corridor_Mode":{"corridorMode":"90DEG",)"
       R"("Status":true}}}}}})"},
      {"all four sensors, in sensor order",
       R"({"new_video":{"managed_features":{"0":["Corridor Mode"]},"picture_basic":{"4":{"corridor_mode":"OFF"},)"
       R"("1":{"corridor_mode":"MIRROR_HORIZ"},"2":{"corridor_mode":"270DEG"},"3":{"corridor_mode":"90_BOTH"}}}})",
       "https /kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=MIRROR_HORIZ&ImageSourceId=1\n"
       "https /kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=270DEG&ImageSourceId=2\n"
       "https /kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=90_BOTH&ImageSourceId=3\n"
       "https /kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=OFF&ImageSourceId=4\n",
       R"({"status":true,"ip_address":"CAM",)"
       R"("bulkReportMap":{"video":{"pictureBasic":{"sensor-1":)"
       R"({"Sensor-1_Corridor_Mode":{"corridorMode":"MIRROR_HORIZ",)"
       R"("Status":true}},"sensor-2":{"Sensor-2_Corridor_Mode":{"corridorMode":"270DEG",)"
       R"("Status":true}},"sensor-3":{"Sensor-3_Corridor_Mode":{"corridorMode":"90_BOTH",)"
       R"("Status":true}},"sensor-4":{"Sensor-4_Corridor_Mode":{"corridorMode":"OFF",)"
       R"("Status":true}}}}}})"},
      {"an empty mode is no step; a word the camera does not know fails unsent",
       R"({"new_video":{"managed_features":{"0":["Corridor Mode"]},)"
       R"("picture_basic":{"1":{"corridor_mode":""},"2":{"corridor_mode":"SIDEWAYS"}}}})",
       "",
       R"({"status":false,"ip_address":"CAM","failed_operations":["s2corridorMode"],)"
       R"("bulkReportMap":{"video":{"pictureBasic":{"sensor-2":{"Sensor-2_Corridor_Mode":{"corridorMode":"SIDEWAYS",)"
       R"("Status":false}}}}}})"},
      {"not listed",
       R"({"new_video":{"managed_features":{"0":["Frequency"]},"picture_basic":{"1":{"corridor_mode":"OFF"}}}})",
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"video":{"pictureBasic":{}}}})"},
      {"no feature set 0",
       R"({"new_video":{"managed_features":{"0":null,"1":["Corridor Mode"]},)"
       R"("picture_basic":{"1":{"corridor_mode":"OFF"}}}})",
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{}})"},
  };
  expectCases(cases);
}

TEST_F(BulkOfflineTest, RefusedSettingsFailTheirKeysOnly) {
  // Both refusals are in place before the run. The post-event time lies between the two refused
  // settings in the sequence, so its success shows that a failure neither stops the next step nor
  // spreads to it.
  refuseSettings(camera, {"Record.Duration.Pre", "ImageSource.Sensor.Rotation"});
  // The failed keys follow the order of the requests. The offline pre-event time fails as
  // recordPreEvent, without a sensor prefix, while the corridor mode of sensor 3 fails as
  // s3corridorMode. Each refused value still appears in the report with Status false, so the
  // reader sees what was attempted.
  const Case cases[] = {
      {"pre-event time and corridor mode refused",
       R"({"selected_menus":["Offline Recording"],"offline_recording":{"pre_event":"5","post_event":"10"},)"
       R"("new_video":{"managed_features":{"0":["Corridor Mode"]},"picture_basic":{"3":{"corridor_mode":"OFF"}}}})",
       "https /kAPI/element.cgi?action=update&Record.Duration.Pre=5\n"
       "https /kAPI/element.cgi?action=update&Record.Duration.Post=10\n"
       "https /kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=OFF&ImageSourceId=3\n",
       R"({"status":false,"ip_address":"CAM","failed_operations":["recordPreEvent",)"
       R"("s3corridorMode"],"bulkReportMap":{"analytics":{},"offlineRecording":{"Pre_Event":{"preEvent":"5",)"
       R"("Status":false},"Post_Event":{"postEvent":"10","Status":true}},)"
       R"("video":{"pictureBasic":{"sensor-3":{"Sensor-3_Corridor_Mode":{"corridorMode":"OFF",)"
       R"("Status":false}}}}}})"},
  };
  expectCases(cases);
}

}  // namespace
}  // namespace cvm::test
