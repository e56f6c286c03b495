// The Security menu and the port steps of a bulk run, against the fake camera.
#include "bulk_step_support.hpp"
#include "core/camera/camera_call_log.hpp"

namespace cvm::test {
namespace {

// Runs whole bulk templates against a fake camera and compares three results: the exact request
// log, the full JSON reply and, in some tests, the stored camera record. Each test first scripts
// the camera's answers, then hands a table of cases to expectCases, which stores a fresh record
// before each case. The scripted answers stay in force for every case of that test, so one test
// covers one camera behaviour. This constant is a ready JSON array, spliced unquoted as the value
// of "managed_feature".
constexpr const char* kAllFeatures =
    R"(["Security Profile","Authentication","Authenticate Video","HTTP Method","HTTP Port"])";

// A template of the given menus with the security part.
std::string security(const std::string& menus, const std::string& part) {
  // Both arguments are pasted in as raw JSON, so menus must be an array literal and part an object
  // literal. For example, ["Video"] and {} give {"selected_menus":["Video"],"security":{}}.
  return R"({"selected_menus":)" + menus + R"(,"security":)" + part + "}";
}

// Adds only an opt-in script for the password change; a test whose template gets as far as that
// request has to install an answer for it first.
class BulkSecurityTest : public BulkStepTest {
 protected:
  // The camera takes a new password for its login user as a real one would; the program logs in with
  // it from then on.
  void acceptPasswordChangeTo(const std::string& password) {
    // The handler ignores the request's contents: whatever user or password is sent, the camera
    // switches to the password given here, so a test must pass the same one its template holds.
    camera.route(
        "/kAPI/acctmgmt.cgi",
        [this, password](const Request&) -> Task<Reply> {
          // The switch happens before the reply goes out, so the step that follows already meets a
          // camera expecting the new password.
          camera.setUser("admin", password);
          co_return Reply::text(200, "OK\n", "text/plain");
        },
        true);
  }
};

// Order is the point here. Security is the first menu, yet both port updates come after the
// Offline Recording request, HTTP before HTTPS. Their report entries still sit inside "Security",
// ahead of "analytics", because that section was already opened by the menu's earlier steps.
TEST_F(BulkSecurityTest, FullMenuCommissionsThenSetsEachSettingAndThePortsLast) {
  acceptPasswordChangeTo("N3w-pass");
  // Commissioning takes three requests (the read, the mode, the password change) but yields a
  // single "Security_setup" entry. "Both" turns into Http.Enabled=1 and Https.Enabled=1 in one
  // update. The ports are numbers in the template and strings in the report.
  const Case cases[] = {
      {"every step, the ports after the offline recording",
       R"({"selected_menus":["Security","Offline Recording"],"offline_recording":{"post_event":"10"},)"
       R"("security":{"profile_name":"Site A","host_id":"host-7","user_type":"Standard","user_name":"admin",)"
       R"("password":"N3w-pass","authentication":"Digest","authenticate_video":true,"httpMethod":"Both",)"
       R"("httpPort":8080,"httpsPort":8443,"managed_feature":)" + std::string(kAllFeatures) + "}}",
       "https /kAPI/element.cgi?action=read&group=Network.Https.Enabled&group=Network.Http.Enabled"
       "&group=Security.OnvifUserAuthentication&group=Security.OnvifDiscovery&group=Security.SessionAuthentication"
       "&group=Security.Mode&group=System.ConfigurationStatus\n"
       "https /kAPI/element.cgi?action=update&Security.Mode=Standard\n"
       "https /kAPI/acctmgmt.cgi?action=update&user=admin,password=N3w-pass,level=administrator\n"
       "https /kAPI/element.cgi?action=update&Security.SessionAuthentication=Digest\n"
       "https /kAPI/element.cgi?action=update&Security.VideoAuthentication=1\n"
       "https /kAPI/element.cgi?action=update&Network.Http.Enabled=1&Network.Https.Enabled=1\n"
       "https /kAPI/element.cgi?action=update&Record.Duration.Post=10\n"
       "https /kAPI/element.cgi?action=update&Network.Http.Port=8080\n"
       "https /kAPI/element.cgi?action=update&Network.Https.Port=8443\n",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"Security":{"Security_setup":{"profile_name":"Site A",)"
       R"("Status":true},"Security_Authentication":{"security_authentication":"Digest",)"
       R"("Status":true},"Security_Video_Authentication":{"security_video_authentication":true,)"
       R"("Status":true},"Security_HTTPS_Method":{"security_Https_Method":"Both",)"
       R"("Status":true},"Security_HTTP_Port_Number":{"portNumber":"8080","Status":true},)"
       R"("Security_HTTPs_Port_Number":{"portNumber":"8443","Status":true}},"analytics":{},)"
       R"("offlineRecording":{"Post_Event":{"postEvent":"10","Status":true}}}})"},
  };
  expectCases(cases);
  // Read after the run, on a record that was stored anew just before it, so the ports and the
  // profile name found here were put there by the run itself.
  const std::string record = stored(kMac);
  // The pattern has no quotes round 8080, so it matches only a port kept as a JSON number.
  EXPECT_NE(record.find(R"("httpPort":8080)"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("httpsPort":8443)"), std::string::npos) << record;
  EXPECT_NE(record.find("Site A"), std::string::npos) << record;
  // The new camera password went to the camera, but never into the camera-call log.
  loop.onLoop(CameraCallLog::flush());
  const std::string log = slurp(CameraCallLog::file());
  // Shows that the password change was logged at all; without this, an empty log would satisfy the
  // next check.
  EXPECT_NE(log.find("acctmgmt.cgi"), std::string::npos);
  EXPECT_EQ(log.find("N3w-pass"), std::string::npos);
}

// Each gate alone.
TEST_F(BulkSecurityTest, GatesDecideWhichStepsRun) {
  const std::string menu = R"(["Security"])";
  // A step needs its feature name listed and its value present. False counts as present:
  // authenticate_video false sends VideoAuthentication=0, while leaving it out sends nothing. An
  // empty request text means that nothing may reach the camera. The ports depend on "HTTP Port"
  // and not on the Security menu, so the Video case sends port 8080 but drops httpMethod. There
  // "Security" follows "analytics", as the port step is the first to open it. Without a feature
  // list the section is missing altogether; with a list but no step to run it is {}.
  const Case cases[] = {
      {"the default profile is no commissioning; the other steps still run",
       security(menu, R"({"profile_name":"CORVANE Default","host_id":"h","user_type":"Standard","user_name":"admin",)"
                      R"("password":"x1","authentication":"Basic","managed_feature":["Security Profile",)"
                      R"("Authentication"]})"),
       "https /kAPI/element.cgi?action=update&Security.SessionAuthentication=Basic\n",
       R"({"status":true,"ip_address":"CAM",)"
       R"("bulkReportMap":{"Security":{"Security_Authentication":{"security_authentication":"Basic",)"
       R"("Status":true}},"analytics":{}}})"},
      {"the factory password is no commissioning",
       security(menu, R"({"profile_name":"Site A","host_id":"h","user_type":"Standard","user_name":"admin",)"
                      R"("password":"vorpy","managed_feature":["Security Profile"]})"),
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"Security":{},"analytics":{}}})"},
      {"a listed profile without a name",
       security(menu, R"({"host_id":"h","user_type":"Standard","user_name":"admin","password":"x1",)"
                      R"("managed_feature":["Security Profile"]})"),
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"Security":{},"analytics":{}}})"},
      {"video authentication listed but absent", security(menu, R"({"managed_feature":["Authenticate Video"]})"),
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"Security":{},"analytics":{}}})"},
      {"video authentication off",
       security(menu, R"({"authenticate_video":false,"managed_feature":["Authenticate Video"]})"),
       "https /kAPI/element.cgi?action=update&Security.VideoAuthentication=0\n",
       R"({"status":true,"ip_address":"CAM",)"
       R"("bulkReportMap":{"Security":{"Security_Video_Authentication":{"security_video_authentication":false,)"
       R"("Status":true}},"analytics":{}}})"},
      {"only the HTTPS port", security(menu, R"({"httpsPort":8443,"managed_feature":["HTTP Port"]})"),
       "https /kAPI/element.cgi?action=update&Network.Https.Port=8443\n",
       R"({"status":true,"ip_address":"CAM",)"
       R"("bulkReportMap":{"Security":{"Security_HTTPs_Port_Number":{"portNumber":"8443",)"
       R"("Status":true}},"analytics":{}}})"},
      {"ports without \"HTTP Port\"",
       security(menu, R"({"httpPort":8080,"httpsPort":8443,"managed_feature":["HTTP Method"]})"),
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"Security":{},"analytics":{}}})"},
      {"ports without the Security menu",
       security(R"(["Video"])",
                R"({"httpMethod":"HTTP","httpPort":8080,"managed_feature":["HTTP Method","HTTP Port"]})"),
       "https /kAPI/element.cgi?action=update&Network.Http.Port=8080\n",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"analytics":{},)"
       R"("Security":{"Security_HTTP_Port_Number":{"portNumber":"8080",)"
       R"("Status":true}}}})"},
      {"the Security menu needs a feature list", security(menu, R"({"httpMethod":"HTTP"})"),
       "",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"analytics":{}}})"},
      {"no selected menus: the group, the corridor mode, then the port",
       R"({"group":"Gate","security":{"httpMethod":"HTTP","httpPort":8080,)"
       R"("managed_feature":["HTTP Method","HTTP Port"]},)"
       R"("new_video":{"managed_features":{"0":["Corridor Mode"]},"picture_basic":{"1":{"corridor_mode":"OFF"}}}})",
       "https /kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=OFF&ImageSourceId=1\n"
       "https /kAPI/element.cgi?action=update&Network.Http.Port=8080\n",
       R"({"status":true,"ip_address":"CAM","bulkReportMap":{"General":{"group_name":"Gate","Status":true},)"
       R"("video":{"pictureBasic":{"sensor-1":{"Sensor-1_Corridor_Mode":{"corridorMode":"OFF","Status":true}}}},)"
       R"("Security":{"Security_HTTP_Port_Number":{"portNumber":"8080","Status":true}}}})"},
  };
  // Every case expects status true: a step held back by its gate is left out of the report and is
  // not counted as failed.
  expectCases(cases);
}

TEST_F(BulkSecurityTest, RefusedStepsFailTheirKeysAndAnAcceptedPortStaysInTheRecord) {
  // The refusal arrives with HTTP status 200 and an "Error 400" body, so the run has to recognise
  // it from the text. Refused requests still appear in the request log.
  refuseSettings(camera, {"Security.SessionAuthentication", "Network.Https.Port"});
  // The run goes on after each refusal, so all four updates are expected. "Security Profile" and
  // "HTTP Method" are listed too, but have no values here and send nothing.
  const Case cases[] = {
      {"authentication and the HTTPS port refused",
       security(R"(["Security"])", R"({"authentication":"Digest","authenticate_video":false,"httpPort":8080,)"
                                   R"("httpsPort":8443,"managed_feature":)" + std::string(kAllFeatures) + "}"),
       "https /kAPI/element.cgi?action=update&Security.SessionAuthentication=Digest\n"
       "https /kAPI/element.cgi?action=update&Security.VideoAuthentication=0\n"
       "https /kAPI/element.cgi?action=update&Network.Http.Port=8080\n"
       "https /kAPI/element.cgi?action=update&Network.Https.Port=8443\n",
       R"({"status":false,"ip_address":"CAM","failed_operations":["securityAuthentication",)"
       R"("securityHttpsPort"],)"
       R"("bulkReportMap":{"Security":{"Security_Authentication":{"security_authentication":"Digest",)"
       R"("Status":false},"Security_Video_Authentication":{"security_video_authentication":false,)"
       R"("Status":true},"Security_HTTP_Port_Number":{"portNumber":"8080","Status":true},)"
       R"("Security_HTTPs_Port_Number":{"portNumber":"8443","Status":false}},"analytics":{}}})"},
  };
  expectCases(cases);
  const std::string record = stored(kMac);
  // Each port is recorded on its own success: the accepted HTTP port stays although the HTTPS
  // update after it fails.
  EXPECT_NE(record.find(R"("httpPort":8080)"), std::string::npos) << record;
  // Searches for the bare digits, so the refused port is caught under whatever key it might have
  // been stored.
  EXPECT_EQ(record.find("8443"), std::string::npos) << record;
}

// The password change is the last of the three commissioning requests, so the mode update has
// already been accepted when it fails. No request to undo the mode is expected, and the profile is
// the one failed key.
TEST_F(BulkSecurityTest, RefusedCommissioningFailsOnlyTheProfile) {
  // This canned answer never changes the camera's user, so the HTTP method step that follows must
  // still get through with the old password.
  camera.setCanned("/kAPI/acctmgmt.cgi", Reply::text(200, "[Error 400] refused\n", "text/plain"));
  // "HTTPS" turns into Http.Enabled=0 and Https.Enabled=1, the counterpart of "Both" in the full
  // run.
  const Case cases[] = {
      {"the password change refused",
       security(R"(["Security"])", R"({"profile_name":"Site A","host_id":"h","user_type":"Standard",)"
                                   R"("user_name":"admin","password":"N3w-pass","httpMethod":"HTTPS",)"
                                   R"("managed_feature":)" +
                                       std::string(kAllFeatures) + "}"),
       "https /kAPI/element.cgi?action=read&group=Network.Https.Enabled&group=Network.Http.Enabled"
       "&group=Security.OnvifUserAuthentication&group=Security.OnvifDiscovery&group=Security.SessionAuthentication"
       "&group=Security.Mode&group=System.ConfigurationStatus\n"
       "https /kAPI/element.cgi?action=update&Security.Mode=Standard\n"
       "https /kAPI/acctmgmt.cgi?action=update&user=admin,password=N3w-pass,level=administrator\n"
       "https /kAPI/element.cgi?action=update&Network.Http.Enabled=0&Network.Https.Enabled=1\n",
       R"({"status":false,"ip_address":"CAM","failed_operations":["securityProfileSetup"],)"
       R"("bulkReportMap":{"Security":{"Security_setup":{"profile_name":"Site A",)"
       R"("Status":false},"Security_HTTPS_Method":{"security_Https_Method":"HTTPS",)"
       R"("Status":true}},"analytics":{}}})"},
  };
  expectCases(cases);
  // The profile name goes into the record only when commissioning succeeds, although the report
  // names it either way.
  EXPECT_EQ(stored(kMac).find("Site A"), std::string::npos);
}

}  // namespace
}  // namespace cvm::test
