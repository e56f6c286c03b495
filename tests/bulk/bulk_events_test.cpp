// The Events menu of a bulk run against a fake camera: golden reports and request logs, a camera
// without a record, a failure in each kind of step, and the list steps' requests sent together.
#include "bulk_scripted_camera.hpp"
#include "core/camera/camera_call_log.hpp"

namespace cvm::test {
namespace {

const std::string kEventFeatures = R"("managed_features":["SMTP","FTP","CIFS","Snapshot","Record Settings","Event Actions","Alarm"])";

// Single sensor: every item; FTP without an upload path and with trickling off; snapshots of sensors 1
// and 3 (one without its switch); sensor 2's record settings without a pre-event time; five action
// sets; two alarm inputs and outputs.
const std::string kEventsSingle = R"({"template":"ev","sensor":"Single Sensor Camera","selected_menus":["Events"],"event":{)"
    R"("smtp":{"Smtp.AuthEnabled":"1","Smtp.Enabled":"1","Smtp.Password":"m@il pw&1","Smtp.Recipient":"ops@example.org",)"
    R"("Smtp.Sender":"cam@example.org","Smtp.Server":"mail.example.org","Smtp.ServerPort":"587","Smtp.UserName":"cam"},)"
    R"("ftp":{"Ftp.Enabled":"1","Ftp.Password":"ftp pw","Ftp.SecureEnabled":"1","Ftp.Server":"ftp.example.org",)"
    R"("Ftp.ServerPort":"21","Ftp.UploadPath":"","Ftp.UserName":"up","Network.Trickle.Cap":"512","Network.Trickle.Enabled":"0"},)"
    R"("cifs":{"Cifs.Domain":"WORK","Cifs.Enabled":"1","Cifs.NetworkPath":"//nas/cam","Cifs.Password":"share pw","Cifs.UserName":"cam"},)"
    R"("snapshot":{"1":{"snapshot.enable":"1","record_source":"Stream 2"},"3":{"record_source":"Stream 10"}},)"
    R"("record_settings":{"1":{"enable_event_record":true,"record_source":"2","pre_event":"5","post_event":"10"},)"
    R"("2":{"enable_event_record":false,"record_source":"6","post_event":"20"}},)"
    R"("event_action":[{"id":11,"name":"a","output":true,"emailEnabled":true},)"
    R"({"id":12,"name":"b","recordEnabled":true,"snapshotEnabled":true},{"id":13,"name":"c","ftpEnabled":true,"cifsEnabled":true},)"
    R"({"id":14,"name":"d"},{"id":15,"name":"e","output":true,"recordEnabled":true,"snapshotEnabled":true,)"
    R"("emailEnabled":true,"ftpEnabled":true,"cifsEnabled":true}],)"
    R"("alarm":{"alarmInputConfig":[{"id":1,"name":"Door","action":"Fault action 12"},)"
    R"({"id":2,"enabled":false,"name":"Gate","normalState":"Closed","action":"Relay 007"}],)"
    R"("alarmOutputConfig":[{"id":1,"statusName":"Off"},{"id":2,"statusName":"On","outputType":"Latched","duration":5}]},)" +
    kEventFeatures + "}}";

// Four sensors: e-mail and FTP switched off, a share without a domain, snapshots and record settings
// of every sensor, three action sets, one alarm input and output.
const std::string kEventsMulti = R"({"template":"ev","sensor":"Multi Sensor Camera","selected_menus":["Events"],"event":{)"
    R"("smtp":{"Smtp.AuthEnabled":"1","Smtp.Enabled":"0","Smtp.Password":"pw","Smtp.Recipient":"ops@example.org",)"
    R"("Smtp.Sender":"","Smtp.Server":"mail.example.org","Smtp.ServerPort":"25","Smtp.UserName":"cam"},)"
    R"("ftp":{"Ftp.Enabled":"0","Ftp.Password":"pw","Ftp.SecureEnabled":"1","Ftp.Server":"ftp.example.org",)"
    R"("Ftp.ServerPort":"21","Ftp.UploadPath":"/up","Ftp.UserName":"up","Network.Trickle.Cap":"","Network.Trickle.Enabled":"1"},)"
    R"("cifs":{"Cifs.Domain":"","Cifs.Enabled":"1","Cifs.NetworkPath":"//nas/cam","Cifs.Password":"pw","Cifs.UserName":"cam"},)"
    R"("snapshot":{"1":{"snapshot.enable":"1","record_source":"Stream 1"},"2":{"snapshot.enable":"0","record_source":"Stream 5"},)"
    R"("3":{"snapshot.enable":"1","record_source":"Stream 9"},"4":{"snapshot.enable":"1","record_source":"Stream 13"}},)"
    R"("record_settings":{"1":{"enable_event_record":true,"record_source":"1","pre_event":"5","post_event":"10"},)"
    R"("2":{"enable_event_record":true,"record_source":"5","pre_event":"5","post_event":"10"},)"
    R"("3":{"enable_event_record":false,"record_source":"9","pre_event":"0","post_event":"30"},)"
    R"("4":{"enable_event_record":true,"record_source":"13","pre_event":"2","post_event":"4"}},)"
    R"("event_action":[{"id":1,"name":"a","output":true},{"id":2,"name":"b","recordEnabled":true},{"id":3,"name":"c","cifsEnabled":true}],)"
    R"("alarm":{"alarmInputConfig":[{"id":1,"name":"Door"}],"alarmOutputConfig":[{"id":1,"statusName":"Off","duration":1.25}]},)" +
    kEventFeatures + "}}";

class BulkEvents : public BulkScriptedCameraTest {};

TEST_F(BulkEvents, FullTemplatesGiveTheGoldenReportsAndRequests) {
  storeRecord();
  for (const auto& [name, tmpl] : {std::pair{"events_single", kEventsSingle}, std::pair{"events_multi", kEventsMulti}}) {
    clearScript();
    mostInFlight = 0;
    Reply reply = runTemplate(tmpl);
    EXPECT_EQ(reply.status, 200u) << name;
    const std::string body = withoutAddress(reply.body);
    const std::string log = joined(receivedInSteps());
    EXPECT_EQ(body, golden(std::string(name) + ".json", body)) << name;
    EXPECT_EQ(log, golden(std::string(name) + ".log", log)) << name;
    EXPECT_EQ(body.find("pw"), std::string::npos) << "passwords are masked";
    // The requests of one list step reach the camera together.
    EXPECT_GE(mostInFlight.load(), 2) << name;
    EXPECT_LE(mostInFlight.load(), 5) << name;
  }
  // The camera log shows the requests, their passwords masked.
  CameraCallLog::waitForWrites();
  const std::string log = slurp(CameraCallLog::file());
  EXPECT_NE(log.find("Smtp.Password="), std::string::npos);
  for (const char* secret : {"m@il", "m%40il", "ftp pw", "ftp+pw", "share pw", "share+pw"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(BulkEvents, WithoutARecordEveryKeyFailsAndNothingIsSent) {
  Reply reply = runTemplate(kEventsSingle);
  EXPECT_EQ(reply.status, 200u);
  const std::string body = withoutAddress(reply.body);
  EXPECT_EQ(body, golden("events_no_record.json", body));
  EXPECT_TRUE(camera.requests().empty());
}

TEST_F(BulkEvents, AFailureInEachKindOfStepFailsOnlyItsOwnKeys) {
  storeRecord();
  listHold = std::chrono::milliseconds(0);
  struct Case {
    const char* what;
    const char* refuse;  // a refused update
    const char* unnamed;  // a setting the camera's answer leaves out
    std::vector<std::string> failed;
    const char* refusedSetting = nullptr;  // a setting the camera refuses with an error line, echoing the others
  };
  const Case cases[] = {
      {"an action's output number refused after its switch", nullptr, nullptr, {"eventOutput1"}, "Action.1.Output.Id"},
      {"a target's first value refused", nullptr, nullptr, {"cifsEnabled"}, "Cifs.Enabled"},
      {"a snapshot switch refused", nullptr, nullptr, {"s3recordSnapshotEnabled"}, "Record.3.Snapshot.Enabled"},
      {"target setting not taken", nullptr, "Cifs.UserName", {"cifsUserName"}},
      {"target refused", "update&Cifs.Enabled", nullptr, {"cifsEnabled", "cifsNetworkPath", "cifsDomain", "cifsUserName", "cifsPassword"}},
      {"snapshot stream not taken", nullptr, "Record.3.Snapshot.StreamId", {"s3recordSnapshotStreamId"}},
      {"record settings refused", "Record.2.Duration.Pre", nullptr,
       {"s2recordEventEnabled", "s2recordSource", "s2recordPreEvent", "s2recordPostEvent"}},
      {"record post time not taken", nullptr, "Record.4.Duration.Post", {"s4recordPostEvent"}},
      {"one action set refused", "Action.2.Record.Enabled", nullptr, {"eventRecord2"}},
      {"alarm input refused", "DIO.Input.1.NormalState", nullptr, {"alarmInputNormal1"}},
      {"alarm output refused", "DIO.Output.1.AlarmTimeout.Type", nullptr, {"alarmOutputType1"}},
  };
  for (const auto& c : cases) {
    clearScript();
    if (c.refuse) refuse(c.refuse);
    if (c.unnamed) leaveUnnamed(c.unnamed);
    if (c.refusedSetting) refuseSetting(c.refusedSetting);
    const Json body = Json::parse(runTemplate(kEventsMulti).body);
    EXPECT_EQ(body["status"], false) << c.what;
    EXPECT_EQ(body["failed_operations"], Json(c.failed)) << c.what;
  }
}

TEST_F(BulkEvents, ListsLongerOrShorterThanTheKeysJudgeTheEntriesTheyHave) {
  storeRecord();
  refuse("Action.6.");
  const std::string sets = R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"},{"id":4,"name":"d"},)"
                           R"({"id":5,"name":"e"},{"id":6,"name":"f"}])";
  const Json body = Json::parse(runTemplate(R"({"selected_menus":["Events"],"event":{"event_action":)" + sets +
                                            R"(,"alarm":{"alarmInputConfig":[],"alarmOutputConfig":[{"id":1,"statusName":"x"}]},)"
                                            R"("managed_features":["Event Actions","Alarm"]}})")
                                    .body);
  // Set 6 is sent for each kind but has no key; no input sends nothing; one output answers its keys.
  EXPECT_EQ(body["status"], true);
  EXPECT_EQ(received().size(), 6u * 6u + 2u);
  const Json& events = body["bulkReportMap"]["events"];
  EXPECT_EQ(events.size(), 7u);
  EXPECT_TRUE(events.contains("action-5"));
  EXPECT_FALSE(events.contains("action-6"));
  EXPECT_EQ(events["action-5"].size(), 6u);
  EXPECT_EQ(events["AlarmTimeoutType-1"].dump(), R"({"alarm_output_type-1":{"outputType":"Momentary","Status":true}})");
}

}  // namespace
}  // namespace cvm::test
