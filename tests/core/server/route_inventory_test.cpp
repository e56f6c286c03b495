// The REST interface as the browser front end calls it: every route with its method. The program's
// full route table must hold each of them with that method and nothing else; a route missing, added,
// registered twice or under the other method fails here, before the front end meets it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "core/routes/route_table.hpp"
#include "core/routes/subsystems.hpp"
#include "core/server/core_routes.hpp"
#include "support/temp_home.hpp"

namespace cvm::test {
namespace {

using Route = RouteTable::Route;

// Returns a reference to one list that is built on the first call and lives until the process
// ends, so both tests read the same vector and no call copies it. The list is written out by hand
// and never derived from the route table; comparing the two would prove nothing otherwise.
const std::vector<Route>& interfaceRoutes() {
  // The order of the entries is free, because both tests count them into sorted maps. The text is
  // not: patterns are compared character by character, so a trailing slash as in "/api/getGroup/"
  // or the name inside "<cameraip>" has to match the registration exactly. A changed entry also
  // touches the numbers in its group's heading and in the tests below: one more GET route makes
  // 294 GET, 316 routes and 610 table entries; one more POST route makes 23, 316 and 609.
  static const std::vector<Route> routes = {
    // Application core: settings flags, agreement, certificate, pass-through reads, echo (10 GET, 1 POST)
    {"GET", "/api/accessIp"},
    {"GET", "/api/networks"},
    {"GET", "/api/setIsAdvanced"},
    {"GET", "/api/getIsAdvanced"},
    {"GET", "/api/testNotification"},
    {"GET", "/api/certificate"},
    {"GET", "/api/getDataOnvif"},
    {"GET", "/api/getStreaming"},
    {"GET", "/api/saveEulaStatus"},
    {"GET", "/api/getEulaStatus"},
    {"POST", "/api/postcheck"},
    // ONVIF: device, network, user, imaging, media, firmware and maintenance (22 GET, 4 POST)
    {"GET", "/api/getSnapshot"},
    {"GET", "/api/getCameraInformation"},
    {"GET", "/api/getImagingSettings"},
    {"GET", "/api/getOptions"},
    {"GET", "/api/setImagingSettings"},
    {"GET", "/api/getProfiles"},
    {"GET", "/api/getVideoSourceConfigurationOptions"},
    {"GET", "/api/getVideoStreamingDetail"},
    {"GET", "/api/getFirmwareUpgrade"},
    {"GET", "/api/getCapabilities"},
    {"GET", "/api/updateUser"},
    {"GET", "/api/getUserName"},
    {"GET", "/api/getDns"},
    {"GET", "/api/getNetworkDefaultGateway"},
    {"GET", "/api/getNetworkInterfaces"},
    {"GET", "/api/setNetworkInterfaces"},
    {"GET", "/api/getNetworkDetail"},
    {"GET", "/api/setNetworkDefaultGateway"},
    {"GET", "/api/setDNS"},
    {"GET", "/api/systemReboot"},
    {"GET", "/api/systemMaintenance"},
    {"GET", "/api/setSystemFactoryDefault"},
    {"POST", "/api/setVideoEncoderConfiguration"},
    {"POST", "/api/uploadFirmwareUpgrade"},
    {"POST", "/api/updateNetworkDetail"},
    {"POST", "/api/updateNetworkWithOutToken"},
    // Discovery and network: searches, identification, ARP table, address and DHCP settings (16 GET, 4 POST)
    {"GET", "/api/cameras"},
    {"GET", "/api/getPrerequisiteDeviceDiscover"},
    {"GET", "/api/getIndividualDeviceDetails"},
    {"GET", "/api/manually-camera-details-ipAddressList"},
    {"GET", "/api/manually-camera-details-single-camera"},
    {"GET", "/api/camera-details/<cameraip>"},
    {"GET", "/api/camera-detail/<cameraip>"},
    {"GET", "/api/enableDisableDHCP/"},
    {"GET", "/api/enableDisableDHCPWithValue/"},
    {"GET", "/api/enableDisableDHCPWithValueNew/"},
    {"GET", "/api/resolveIpConflict/"},
    {"GET", "/api/getNetWorkSetting/"},
    {"GET", "/api/updateIpv6Enabled"},
    {"GET", "/api/getConfigStatus/"},
    {"GET", "/api/getrtspUrl"},
    {"GET", "/api/cameraInfo"},
    {"POST", "/api/arpResolveConflict"},
    {"POST", "/api/getArbDeviceList"},
    {"POST", "/api/deleteIpAddressInArp"},
    {"POST", "/api/addMacInArpTable"},
    // Video, picture, audio, on-screen display and live view (71 GET)
    {"GET", "/api/camaraSetting/"},
    {"GET", "/api/camaraSettingZoom/"},
    {"GET", "/api/camaraSettingZoomValue/"},
    {"GET", "/api/getFlipAndMirror/"},
    {"GET", "/api/saveGroupName"},
    {"GET", "/api/getGroupNameList"},
    {"GET", "/api/saveSecurityConfiguration"},
    {"GET", "/api/getProductName"},
    {"GET", "/api/getGroupName"},
    {"GET", "/api/updateProductName"},
    {"GET", "/api/updateIndividualGroupName"},
    {"GET", "/api/ptzControl"},
    {"GET", "/api/ptrRightLeftRotate"},
    {"GET", "/api/ptrRotateStop"},
    {"GET", "/api/startCalibration"},
    {"GET", "/api/pictureSettingStatus"},
    {"GET", "/api/exposureProfile"},
    {"GET", "/api/enableWDR"},
    {"GET", "/api/updateQuality"},
    {"GET", "/api/updateRateControl"},
    {"GET", "/api/updateFequency"},
    {"GET", "/api/updateFlickerless"},
    {"GET", "/api/videoAutoFocus"},
    {"GET", "/api/lensStatus"},
    {"GET", "/api/ptzStatus"},
    {"GET", "/api/absoluteMove"},
    {"GET", "/api/updateCorridorMode"},
    {"GET", "/api/getStream"},
    {"GET", "/api/getImageSource"},
    {"GET", "/api/updateElementCgiKeyValue"},
    {"GET", "/api/getUserRole/"},
    {"GET", "/api/getOsd"},
    {"GET", "/api/updateOsdEnabled_1"},
    {"GET", "/api/updateTextSize"},
    {"GET", "/api/updateOsdPosition1"},
    {"GET", "/api/updateDateTimeEnabled"},
    {"GET", "/api/updateOsdDateTimeFormat"},
    {"GET", "/api/updateOsdDateTimePosition"},
    {"GET", "/api/updateOsdUserDefinedEnabled"},
    {"GET", "/api/updateOsdUserDefinedPosition"},
    {"GET", "/api/updateOsdTextValue"},
    {"GET", "/api/getPictureProfileExposureData"},
    {"GET", "/api/upDateExposureMethod"},
    {"GET", "/api/upDateMinExposure"},
    {"GET", "/api/upDateMaxExposure"},
    {"GET", "/api/upDateMaxGain"},
    {"GET", "/api/upDateExposureTime"},
    {"GET", "/api/upDateManualGain"},
    {"GET", "/api/upDateManualIris"},
    {"GET", "/api/updateExposureOffset"},
    {"GET", "/api/upDateWBMode"},
    {"GET", "/api/upDateWBManualRGain"},
    {"GET", "/api/upDateWBManualBGain"},
    {"GET", "/api/upDateNightMode"},
    {"GET", "/api/upDateDTNConfiguredThreshold"},
    {"GET", "/api/upDateNTDConfiguredThreshold"},
    {"GET", "/api/upDatePictureBasicExposureDefault"},
    {"GET", "/api/getImageStabilizationData"},
    {"GET", "/api/updateImageStabilizationLevel"},
    {"GET", "/api/getPictureAdjustmentData"},
    {"GET", "/api/updatePictureAdjustmentBrightness"},
    {"GET", "/api/updatePictureAdjustmentContrast"},
    {"GET", "/api/updatePictureAdjustmentSaturation"},
    {"GET", "/api/updatePictureAdjustmentHue"},
    {"GET", "/api/updatePictureAdjustmentSharpness"},
    {"GET", "/api/updatePictureAdjustmentDefaults"},
    {"GET", "/api/getData/<cameraip>/<mac>/<snapshotId>"},
    {"GET", "/api/streamingUrl"},
    {"GET", "/api/getAudioData"},
    {"GET", "/api/getAudioInput"},
    {"GET", "/api/getAudioOutput"},
    // Detection and analytics: tamper, blur, tracking engines, rules, audio and face detection (55 GET, 1 POST)
    {"GET", "/api/updateAnalyticsStatus/"},
    {"GET", "/api/getAnalyticsStatus/"},
    {"GET", "/api/createNewRule/"},
    {"GET", "/api/getGroup/"},
    {"GET", "/api/getGroupSingleCamera/"},
    {"GET", "/api/getAIObjectClassification/"},
    {"GET", "/api/deleteAIObjectClassification/"},
    {"GET", "/api/updateRule/"},
    {"GET", "/api/getMotionDetection/"},
    {"GET", "/api/updateMotionDetection/"},
    {"GET", "/api/getAIObjectType/"},
    {"GET", "/api/getSteamDetection"},
    {"GET", "/api/updateSteam1Detection"},
    {"GET", "/api/updateSteam2Detection"},
    {"GET", "/api/updateSteam1Strenth"},
    {"GET", "/api/updateSteam2Strenth"},
    {"GET", "/api/updateMinConfidence"},
    {"GET", "/api/updateRedactionClass"},
    {"GET", "/api/getSteamReaction"},
    {"GET", "/api/getFaultActions"},
    {"GET", "/api/getDurationTamper"},
    {"GET", "/api/updateDurationTamper"},
    {"GET", "/api/getThresholdTamper"},
    {"GET", "/api/updateThresholdTamper"},
    {"GET", "/api/getEnabledTamperDetection"},
    {"GET", "/api/updateEnabledTamperDetection"},
    {"GET", "/api/getImageTooDarkEnabled"},
    {"GET", "/api/getImageTooBrightEnabled"},
    {"GET", "/api/updateImageTooBrightEnabled"},
    {"GET", "/api/updateImageTooDarkEnabled"},
    {"GET", "/api/getDarkAlarmThreshold"},
    {"GET", "/api/updateDarkAlarmThreshold"},
    {"GET", "/api/getBrightAlarmThreshold"},
    {"GET", "/api/updateBrightAlarmThreshold"},
    {"GET", "/api/getTamperAction"},
    {"GET", "/api/updateTamperAction"},
    {"GET", "/api/getOutOfFocusDuration"},
    {"GET", "/api/updateOutOfFocusDuration"},
    {"GET", "/api/getEnableBlurDetection"},
    {"GET", "/api/updateEnableBlurDetection"},
    {"GET", "/api/getBlurDetectionAction"},
    {"GET", "/api/updateBlurDetectionAction"},
    {"GET", "/api/getSensitivity"},
    {"GET", "/api/updateSensitivity"},
    {"GET", "/api/getBlurDetectionDuration"},
    {"GET", "/api/updateBlurDetectionDuration"},
    {"GET", "/api/getFaceDetectionData"},
    {"GET", "/api/updateEnableFaceDetection"},
    {"GET", "/api/updateHighLightFaces"},
    {"GET", "/api/updateEnhanceFaces"},
    {"GET", "/api/updateFaceDetectionAction"},
    {"GET", "/api/updateAIObjectDetectionMinConfidence"},
    {"GET", "/api/getAudioDetectionData"},
    {"GET", "/api/getConfidenceValue"},
    {"GET", "/api/getApplyData"},
    {"POST", "/api/getConfidenceValueChange"},
    // Events, actions and recording: memory card, recording, targets, alarm I/O, actions (59 GET)
    {"GET", "/api/getSDCardStatus/"},
    {"GET", "/api/getRecordStatus/"},
    {"GET", "/api/getRecordStatus1/"},
    {"GET", "/api/updateRecordStatus/"},
    {"GET", "/api/formatMemoryCard/"},
    {"GET", "/api/mountMemoryCard/"},
    {"GET", "/api/unmountMemoryCard/"},
    {"GET", "/api/updateRecordSource/"},
    {"GET", "/api/getRecordSourceData/"},
    {"GET", "/api/updateMonitoredIPAddress/"},
    {"GET", "/api/upDateEnableEventRecord"},
    {"GET", "/api/upDatePreEvent"},
    {"GET", "/api/upDatePostEvent"},
    {"GET", "/api/getOfflineRecordSetting"},
    {"GET", "/api/getStreamCount"},
    {"GET", "/api/getSmtpData"},
    {"GET", "/api/updateSmtpEnabled"},
    {"GET", "/api/getFtpData"},
    {"GET", "/api/getCifsData"},
    {"GET", "/api/updateMailServer"},
    {"GET", "/api/updatePortNumber"},
    {"GET", "/api/updateFromAddress"},
    {"GET", "/api/updateSenderMailTo"},
    {"GET", "/api/updateAuthEnabled"},
    {"GET", "/api/updateSmtpUserName"},
    {"GET", "/api/updateSmtpPassword"},
    {"GET", "/api/updateEnableFtp"},
    {"GET", "/api/updateEnableSecureFtp"},
    {"GET", "/api/updateFtpServer"},
    {"GET", "/api/updateFtpPort"},
    {"GET", "/api/updateFtpUserName"},
    {"GET", "/api/updateFtpPassword"},
    {"GET", "/api/updateFtpUploadPath"},
    {"GET", "/api/updateEnableFtpLTR"},
    {"GET", "/api/updateEnableFtpMTR"},
    {"GET", "/api/updateEnableCifs"},
    {"GET", "/api/updateCifsNetWorkPath"},
    {"GET", "/api/updateCifsDomainName"},
    {"GET", "/api/updateCifsUserName"},
    {"GET", "/api/updateCifsPassword"},
    {"GET", "/api/updateSnapShotEnabled"},
    {"GET", "/api/updateSnapShotRecordSource"},
    {"GET", "/api/getAlarmIOCount"},
    {"GET", "/api/getActionCount"},
    {"GET", "/api/getActionEnableWarning"},
    {"GET", "/api/getAlarmInputData"},
    {"GET", "/api/getAlarmOutputData"},
    {"GET", "/api/updateAlarmInputEnabled"},
    {"GET", "/api/updateAlarmInputNormal"},
    {"GET", "/api/updateAlarmInputAction"},
    {"GET", "/api/updateAlarmOutputTime"},
    {"GET", "/api/updateAlarmOutputDuration"},
    {"GET", "/api/getActionData"},
    {"GET", "/api/updateActionOutput"},
    {"GET", "/api/updateActionRecord"},
    {"GET", "/api/updateActionSnapshot"},
    {"GET", "/api/updateActionSmtp"},
    {"GET", "/api/updateActionFtp"},
    {"GET", "/api/updateActionCisf"},
    // Security, time, maintenance and firmware (40 GET, 3 POST)
    {"GET", "/api/createUserCredential"},
    {"GET", "/api/getFirmwareDetail"},
    {"GET", "/api/getFirmwareAutoUpgradeDetail"},
    {"GET", "/api/updateCloudUpgrade"},
    {"GET", "/api/downloadFirmwareFile"},
    {"GET", "/api/resetFirmwareDownloadStatus"},
    {"GET", "/api/installFirmwareType"},
    {"GET", "/api/cancelFirmwareScheduleUpdate"},
    {"GET", "/api/scheduledUpdate"},
    {"GET", "/api/installStatus"},
    {"GET", "/api/installFirmware"},
    {"GET", "/api/downloadAndInstall"},
    {"GET", "/api/getDataAndTime/"},
    {"GET", "/api/updateTimeFormat/"},
    {"GET", "/api/updateDateFormat/"},
    {"GET", "/api/updateTimeZone/"},
    {"GET", "/api/updateDate/"},
    {"GET", "/api/updateTime/"},
    {"GET", "/api/updateNTP/"},
    {"GET", "/api/updateNTPServer/"},
    {"GET", "/api/updateSecurity"},
    {"GET", "/api/getSecurityProfile"},
    {"GET", "/api/reSet"},
    {"GET", "/api/reBoot"},
    {"GET", "/api/backUp"},
    {"GET", "/api/getSecurityConfigData"},
    {"GET", "/api/updateVideoAuthenticate"},
    {"GET", "/api/updateAuthentication"},
    {"GET", "/api/updateHttpHttps"},
    {"GET", "/api/updateSecurityHTTPPortNumber"},
    {"GET", "/api/updateSecurityHTTPsPortNumber"},
    {"GET", "/api/getViewSecurityCertificate"},
    {"GET", "/api/deleteCertificateApi"},
    {"GET", "/api/generateCsr"},
    {"GET", "/api/deviceUsers"},
    {"GET", "/api/createDeviceUser"},
    {"GET", "/api/updateDeviceUser"},
    {"GET", "/api/deleteDeviceUser"},
    {"GET", "/api/getLog"},
    {"GET", "/api/downloadKAPILog"},
    {"POST", "/api/upload"},
    {"POST", "/api/reStore"},
    {"POST", "/api/postSecurityCertificate"},
    // Bulk configuration: templates, bulk run, group names (7 GET, 3 POST)
    {"GET", "/api/updateIlluminator"},
    {"GET", "/api/saveBulkConfig"},
    {"GET", "/api/updateBulkConfig"},
    {"GET", "/api/updateBulk"},
    {"GET", "/api/getBulkConfig"},
    {"GET", "/api/getBulkConfigIndex"},
    {"GET", "/api/deleteBulkConfigIndex"},
    {"POST", "/api/bulkGroupRename"},
    {"POST", "/api/deleteGroupName"},
    {"POST", "/api/deleteGroupCount"},
    // Projects, reports, schedules and accounts (13 GET, 6 POST)
    {"GET", "/api/deviceData"},
    {"GET", "/api/bulkTemplateData"},
    {"GET", "/api/sendFeedbackEmail"},
    {"GET", "/api/versionUpdateUrl"},
    {"GET", "/api/getToolUsers"},
    {"GET", "/api/toolAuth"},
    {"GET", "/api/updateToolUser"},
    {"GET", "/api/addToolUser"},
    {"GET", "/api/deleteToolUser"},
    {"GET", "/api/getToolUserRole"},
    {"GET", "/api/getSecurityProfileData"},
    {"GET", "/api/addSecurityProfileData"},
    {"GET", "/api/deleteSecurityProfileData"},
    {"POST", "/api/exportEncryptUrl"},
    {"POST", "/api/importFile"},
    {"POST", "/api/getImportedData"},
    {"POST", "/api/getProjectStorageReport"},
    {"POST", "/api/cancelSchedule"},
    {"POST", "/api/scheduleExport"},
  };
  return routes;
}

// Each route (method, pattern) with the number of times that it occurs.
using Tally = std::map<std::pair<std::string, std::string>, int>;

// Method and pattern together form the key, so the same path under GET and under POST makes two
// entries of one each, not one entry of two. Being a sorted map, the result lists GET before POST
// and patterns in text order, which keeps failure messages the same from run to run whatever the
// order of registration.
Tally tally(const std::vector<Route>& routes) {
  Tally t;
  // A key seen for the first time is created with 0 and raised to 1 at once, so no entry ever
  // holds less than 1. A list with GET /api/cameras twice yields one key with the value 2.
  for (const auto& r : routes) ++t[{r.method, r.pattern}];
  return t;
}

// Gives an empty string when no route occurs twice, which is what the tests compare with.
// Otherwise each offender gets a line of its own, such as "GET /api/cameras x2", so that a failed
// comparison prints the culprits and not just a count.
std::string repeated(const Tally& t) {
  std::string text;
  // The count takes in the first occurrence: x2 means one registration too many, not two.
  for (const auto& [route, n] : t)
    if (n > 1) text += "\n  " + route.first + " " + route.second + " x" + std::to_string(n);
  return text;
}

// The routes of `a` that `b` lacks.
std::string without(const Tally& a, const Tally& b) {
  // The check runs in one direction only, so a full comparison takes two calls with the arguments
  // swapped. An empty `a` gives an empty string, and so does an `a` whose routes are all in `b`,
  // however much more `b` holds.
  std::string text;
  // Only the keys are compared and the count `n` plays no part: a route held twice in `a` and once
  // in `b` is not reported here. That is why the tests call repeated() as well.
  for (const auto& [route, n] : a)
    if (!b.contains(route)) text += "\n  " + route.first + " " + route.second;
  return text;
}

// The program's subsystems for the life of the object; an empty list again afterwards.
struct ProgramSubsystems {
  // The list is set for the whole process and not for one table, so it has to be in place before
  // registerAllRoutes() is called. Hold the object in a named variable: an unnamed temporary would
  // end with its own statement and leave the list empty again before the routes are registered.
  ProgramSubsystems() { useSubsystems(programSubsystems()); }
  // Sets an empty list, not the one that was there before. Two of these objects must therefore not
  // overlap, since the end of either would take the subsystems away from the other.
  ~ProgramSubsystems() { useSubsystems({}); }
};

// Checks the hand-written list by itself, without the program. A slip made while editing it, such
// as a line pasted twice, is then reported here as a fault of the list and is not mistaken for a
// wrong registration in the next test.
TEST(RouteInventoryTest, InterfaceListHoldsEachRouteOnce) {
  std::map<std::string, std::size_t> perMethod;
  for (const auto& r : interfaceRoutes()) ++perMethod[r.method];
  // The expected numbers are the sums of the group headings: 10+22+16+71+55+59+40+7+13 = 293 GET
  // and 1+4+4+1+3+3+6 = 22 POST. If one of them fails, compare the groups with their headings to
  // find the entry that was lost or added.
  EXPECT_EQ(perMethod["GET"], 293u);
  EXPECT_EQ(perMethod["POST"], 22u);
  // Catches a method that is neither GET nor POST. One entry misspelt as "Get" would leave 292
  // under GET and create a third key. Reading perMethod["GET"] above would itself create a missing
  // key, but with 0, and then the count has already failed.
  EXPECT_EQ(perMethod.size(), 2u);
  EXPECT_EQ(repeated(tally(interfaceRoutes())), "");
}

// The checks are EXPECT and not ASSERT, so one run reports repeated, missing and surplus routes
// together. The order of the locals matters too: they are destroyed in reverse, so the table goes
// first, then the subsystem list is emptied, and the temporary home goes last.
TEST(RouteInventoryTest, ProgramRegistersExactlyTheInterface) {
  TempHome home;
  ProgramSubsystems program;
  RouteTable table;
  // Fills a table that starts out empty, so that whatever the checks below find in it comes from
  // this one call.
  registerAllRoutes(table);

  const Tally registered = tally(table.routes()), wanted = tally(interfaceRoutes());
  // A second registration of a path silently replaces the first handler.
  EXPECT_EQ(repeated(registered), "") << "registered more than once";
  // A route registered under the wrong method shows up twice. If the list has POST /api/upload and
  // the program registers GET /api/upload, this line reports the POST route as missing and the
  // next one reports the GET route as surplus.
  EXPECT_EQ(without(wanted, registered), "") << "not registered with this method";
  // For a route added to the program on purpose, this is the check that fails until the list above
  // has it too.
  EXPECT_EQ(without(registered, wanted), "") << "registered but not part of the interface";
  // 293 GET and 22 POST routes. The comparisons above would still pass if a route were deleted
  // from the program and from the list at the same time; the fixed number makes such a removal a
  // deliberate change here as well.
  EXPECT_EQ(table.routeCount(), 315u);
  // 315 routes and 293 further HEAD entries, one for each GET route; the 22 POST routes add none.
  // The HEAD entries must not appear in routes(), or the comparison with the list would report
  // them as surplus.
  EXPECT_EQ(table.size(), 608u);  // each GET route is entered for HEAD as well
}

}  // namespace
}  // namespace cvm::test
