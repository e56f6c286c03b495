// Event actions, alarm inputs and outputs, notification targets, snapshots, event recording and the
// memory card, end to end against the fake camera (plain HTTP, Digest login), and the template
// setters that bulk runs call.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <span>

#include "core/camera/camera_call_log.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "core/settings/preference_helper.hpp"
#include "events/edge_recording.hpp"
#include "events/events_actions.hpp"
#include "events/events_routes.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "support/route_calls.hpp"
#include "util/console.hpp"

namespace cvm::test {
namespace {

// Identifies the camera in each lookup: storeRecord() saves the record under it, and get() and
// direct() pass it on to find that record again. A call with another MAC finds no record, which
// the parameter test near the end relies on.
constexpr const char* kMac = "02:00:00:00:61:01";

// One route call and what it must cause: a single camera request and an exact reply. The query is
// appended to the URL as it stands, so values in it must already be percent-encoded.
struct RouteCase {
  const char* path;
  const char* query;
  const char* request;  // the target that reached the camera
  // The whole JSON body, compared as text, so key order counts. Its beginning also sets the
  // expected HTTP status: a body that starts with status true must come with 200, and any other
  // with 500.
  const char* reply;
};

// Connects three parts: the route table under test, the loop thread on which handlers and camera
// run, and the fake camera that records requests. A test calls get() or direct(), which run the
// work on the loop and hand back the result, then looks at received(). GoogleTest builds a new
// fixture for each test, so camera values, faults and recorded requests do not carry over from one
// test to the next.
class EventsRoutes : public ::testing::Test {
 protected:
  // The order matters at the end: the camera listens on port 0, so the system picks a free port,
  // and storeRecord() can read that port through httpPort() only once listening has started.
  // Saving the record first would store a port on which nothing answers.
  void SetUp() override {
    console::setQuiet(true);
    registerEventActionRoutes(table);
    registerEventTargetRoutes(table);
    registerRecordingRoutes(table);
    // With Digest a request is first answered with a challenge and then repeated with credentials.
    // Expectations on requests therefore go through received(), which leaves out the
    // unauthenticated round; otherwise one operation could show up as two targets.
    camera.setAuth(FakeAuth::digest);
    // The closure holds `this`, and a coroutine reads its captures from the closure and not from
    // its own frame. The temporary closure lives until the end of this statement, so the call has
    // to finish within it.
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 0);
      co_return;
    }());
    storeRecord(address);
  }
  void TearDown() override {
    // The camera is stopped on the thread that started it, while the loop still runs. The members
    // are destroyed after TearDown, the camera before the loop because it is declared later.
    loop.onLoop(camera.stop());
    console::setQuiet(false);
  }

  // The record's stored address is `host`; plain HTTP on the camera's port.
  void storeRecord(const std::string& host) {
    // `host` may differ from the address the camera listens on. One test uses this to separate the
    // stored address from the one in the request; the port is the camera's in both cases.
    auto record = std::make_shared<CameraAuthorization>(host, kMac, "vorpy", "admin", 0, camera.httpPort());
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }

  // Builds path, address, MAC and then the extra parameters. An empty `ip` stands for the camera's
  // own address, and an empty `more` adds no trailing "&". Nothing is encoded here. Exceptions
  // thrown by a handler come out of this call, which the EXPECT_THROW checks use.
  Reply get(const std::string& path, const std::string& more = "", const std::string& ip = "") {
    return send(path + "?ipaddress=" + (ip.empty() ? address : ip) + "&mac=" + kMac + (more.empty() ? "" : "&" + more));
  }
  Reply send(const std::string& target) { return dispatchOnLoop(loop, table, "GET", target); }
  // What reached the camera after authentication (raw targets).
  std::vector<std::string> received() const { return loggedInTargets(camera); }
  // An operation called as a bulk run calls it: the camera with its stored record.
  Result<OrderedPairs> direct(std::function<Task<Result<OrderedPairs>>(CameraTarget)> op) {
    using Out = std::optional<Result<OrderedPairs>>;  // the loop hands back default-constructible values
    // The lambda captures nothing and takes address and operation by value, so both are kept in
    // the coroutine frame across each co_await. The optional exists because the loop needs a type
    // that can be default-constructed, and it is filled before the coroutine returns, so the
    // dereference below finds a value.
    Out out = loop.onLoop([](std::string ip, std::function<Task<Result<OrderedPairs>>(CameraTarget)> op) -> Task<Out> {
      CameraTarget target = co_await CameraTarget::withRecord(std::move(ip), kMac);
      Result<OrderedPairs> result = co_await op(std::move(target));
      co_return Out(std::move(result));
    }(address, std::move(op)));
    return std::move(*out);
  }
  // Each route in turn: its one camera request and its reply.
  void expectRoutes(std::span<const RouteCase> cases) {
    // The cases run in order against one camera that remembers updates. A read placed after an
    // update must expect the updated value, so moving a case within its table can change the right
    // reply of later ones.
    for (const auto& c : cases) {
      // Forgets the requests of the case before, so that the comparison with a one-element list
      // below proves that this call sent exactly one authenticated request, and not two or none.
      camera.clearRequests();
      Reply reply = get(c.path, c.query);
      EXPECT_EQ(reply.body, c.reply) << c.path << "?" << c.query;
      EXPECT_EQ(reply.status, std::string_view(c.reply).starts_with(R"({"status":true)") ? 200u : 500u) << c.path;
      EXPECT_EQ(received(), std::vector<std::string>{c.request}) << c.path << "?" << c.query;
    }
  }

  // Members are built from top to bottom and destroyed in reverse: the temporary home exists
  // before the loop and the camera and outlasts both.
  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  RouteTable table;
};

// Seeds the camera first and then mixes setters and reads in one table. The reads by number return
// keys without that number: Action.3.Cifs.Enabled is answered as Action.Cifs.Enabled, and
// DIO.Input.2.Action as DIO.Input.Action. Setters keep the number in the key.
TEST_F(EventsRoutes, EventActionsAndAlarmIo) {
  camera.set("Action.3.Cifs.Enabled", "0");
  camera.set("Action.3.Snapshot.Enabled", "1");
  camera.set("Action.3.Output.Id", "2");
  camera.setValid("Action.3.Output.Id", "1,2");
  camera.setValid("Action.3.Snapshot.Enabled", "0,1");  // not a listed key: dropped
  camera.set("Action.3.Schedule", "always");              // dropped
  camera.set("Action.Count", "4");
  camera.set("Smtp.Enabled", "1");
  camera.set("Smtp.Server", "mail.example?a=b");  // free text keeps its "="
  camera.set("Smtp.Recipient", "ops@example");    // not asked for: never returned
  camera.set("Ftp.Enabled", "0");
  camera.set("Cifs.Enabled", "1");
  // Starts as "open". The updateAlarmInputNormal case sets it to "closed", so the later
  // getAlarmInputData case expects "closed" while the list of valid values stays "open,closed".
  camera.set("DIO.Input.2.NormalState", "open");
  camera.setValid("DIO.Input.2.NormalState", "open,closed");
  camera.set("DIO.Input.2.Status", "1");
  camera.setValid("DIO.Input.2.Status", "0,1");  // the input's status has no .Valid in the reply
  // Starts at 5. The duration case writes 30 before getAlarmOutputData reads the group, so 30 in
  // that reply shows that the setter's value was really stored. The Type key in the same reply
  // exists only because of the updateAlarmOutputTime case.
  camera.set("DIO.Output.1.AlarmTimeout.Value", "5");
  camera.set("DIO.Output.1.Status", "0");
  camera.setValid("DIO.Output.1.Status", "0,1");
  camera.set("DIO.Input.Count", "2");
  camera.setValid("DIO.Input.Count", "2");  // every key of the count read
  camera.set("DIO.Output.Count", "1");
  // Action 9 has no values on the camera, and its read still succeeds with nothing but the status.
  // That holds while the fake camera leaves missing groups out silently; the test that turns on
  // reportMissingGroups covers a camera that answers them with error lines.
  const RouteCase cases[] = {
      {"/api/updateActionCisf", "action=3&enabled=0", "/kAPI/element.cgi?action=update&Action.3.Cifs.Enabled=0",
       R"({"status":true,"Action.3.Cifs.Enabled":"0"})"},
      {"/api/updateActionFtp", "action=1&enabled=0", "/kAPI/element.cgi?action=update&Action.1.Ftp.Enabled=0",
       R"({"status":true,"Action.1.Ftp.Enabled":"0"})"},
      {"/api/updateActionSmtp", "action=1&enabled=1", "/kAPI/element.cgi?action=update&Action.1.Smtp.Enabled=1",
       R"({"status":true,"Action.1.Smtp.Enabled":"1"})"},
      {"/api/updateActionSnapshot", "action=2&enabled=0", "/kAPI/element.cgi?action=update&Action.2.Snapshot.Enabled=0",
       R"({"status":true,"Action.2.Snapshot.Enabled":"0"})"},
      {"/api/updateActionRecord", "action=2&enabled=1", "/kAPI/element.cgi?action=update&Action.2.Record.Enabled=1",
       R"({"status":true,"Action.2.Record.Enabled":"1"})"},
      // The output number goes only with enabled exactly "1", after the switch.
      {"/api/updateActionOutput", "action=4&value=2&enabled=0", "/kAPI/element.cgi?action=update&Action.4.Output.Enabled=0",
       R"({"status":true,"Action.4.Output.Enabled":"0"})"},
      {"/api/updateActionOutput", "action=4&value=2&enabled=1",
       "/kAPI/element.cgi?action=update&Action.4.Output.Enabled=1&Action.4.Output.Id=2",
       R"({"status":true,"Action.4.Output.Enabled":"1","Action.4.Output.Id":"2"})"},
      // An action number reaches the camera encoded: it cannot add a pair.
      {"/api/updateActionRecord", "action=1%26x&enabled=1", "/kAPI/element.cgi?action=update&Action.1%26x.Record.Enabled=1",
       R"({"status":true,"Action.1&x.Record.Enabled":"1"})"},
      {"/api/getActionData", "action=3", "/kAPI/element.cgi?action=explain&group=Action.3",
       R"({"status":true,"Action.Cifs.Enabled":"0","Action.Snapshot.Enabled":"1","Action.Output.Id":"2","Action.Output.Id.Valid":"1,2"})"},
      {"/api/getActionData", "action=9", "/kAPI/element.cgi?action=explain&group=Action.9", R"({"status":true})"},
      {"/api/getActionEnableWarning", "",
       "/kAPI/element.cgi?action=read&group=Smtp.Enabled&group=Smtp.Server&group=Ftp.Enabled&group=Cifs.Enabled",
       R"({"status":true,"Smtp.Enabled":"1","Smtp.Server":"mail.example?a=b","Ftp.Enabled":"0","Cifs.Enabled":"1"})"},
      {"/api/getActionCount", "", "/kAPI/element.cgi?action=read&group=Action.Count",
       R"({"status":true,"Action.Count":"4"})"},
      {"/api/updateAlarmOutputDuration", "action=1&value=30",
       "/kAPI/element.cgi?action=update&DIO.Output.1.AlarmTimeout.Value=30",
       R"({"status":true,"DIO.Output.1.AlarmTimeout.Value":"30"})"},
      {"/api/updateAlarmOutputTime", "action=1&value=sec", "/kAPI/element.cgi?action=update&DIO.Output.1.AlarmTimeout.Type=sec",
       R"({"status":true,"DIO.Output.1.AlarmTimeout.Type":"sec"})"},
      {"/api/updateAlarmInputAction", "action=2&value=3", "/kAPI/element.cgi?action=update&DIO.Input.2.Action=3",
       R"({"status":true,"DIO.Input.2.Action":"3"})"},
      {"/api/updateAlarmInputNormal", "action=2&status=closed", "/kAPI/element.cgi?action=update&DIO.Input.2.NormalState=closed",
       R"({"status":true,"DIO.Input.2.NormalState":"closed"})"},
      {"/api/updateAlarmInputEnabled", "action=2&enabled=1", "/kAPI/element.cgi?action=update&DIO.Input.2.Enabled=1",
       R"({"status":true,"DIO.Input.2.Enabled":"1"})"},
      {"/api/getAlarmInputData", "action=2", "/kAPI/element.cgi?action=explain&group=DIO.Input.2",
       R"({"status":true,"DIO.Input.NormalState":"closed","DIO.Input.NormalState.Valid":"open,closed","DIO.Input.Status":"1","DIO.Input.Action":"3","DIO.Input.Enabled":"1"})"},
      {"/api/getAlarmOutputData", "action=1", "/kAPI/element.cgi?action=explain&group=DIO.Output.1",
       R"({"status":true,"DIO.Output.AlarmTimeout.Value":"30","DIO.Output.Status":"0","DIO.Output.Status.Valid":"0,1","DIO.Output.AlarmTimeout.Type":"sec"})"},
      {"/api/getAlarmIOCount", "", "/kAPI/element.cgi?action=explain&group=DIO.Input.Count&group=DIO.Output.Count",
       R"({"status":true,"DIO.Input.Count":"2","DIO.Input.Count.Valid":"2","DIO.Output.Count":"1"})"},
  };
  expectRoutes(cases);
}

// The HTTP status alone does not tell success here: the camera can report a refusal as text inside
// a 200. Reads and setters of several route groups must turn such a body into a failure and must
// not pass it on as data.
TEST_F(EventsRoutes, AnErrorPageInsideA200IsAFailure) {
  // Three shapes of the same answer: a code with a text, a bracketed word without a code after a
  // blank line, and a bare code that ends in CRLF. Recognition must not depend on the line end, on
  // the brackets or on the error standing in the very first line.
  const char* pages[] = {"Error 400: Bad Request\n", "\n[Error] unknown element\n", "Error 500\r\n"};
  const std::pair<const char*, const char*> routes[] = {
      {"/api/updateActionSmtp", "action=1&enabled=1"},  {"/api/getActionData", "action=1"},
      {"/api/updateAlarmInputEnabled", "action=1&enabled=0"}, {"/api/getAlarmIOCount", ""},
      {"/api/upDatePreEvent", "preEvent=5&imageSourceId="}, {"/api/getRecordStatus/", ""},
      {"/api/updateMonitoredIPAddress/", "monitored_IPAddress=10.0.0.9&imageSourceId="},
  };
  for (const char* page : pages) {
    // Covers reads and updates alike, since both use this path and differ only in the query. The
    // fault stays in force for all routes of the inner loop and is replaced with the next page.
    camera.setFault("/kAPI/element.cgi", Fault{.body = page});
    for (const auto& [path, query] : routes) {
      Reply reply = get(path, query);
      EXPECT_EQ(reply.status, 500u) << path << " " << page;
      EXPECT_EQ(reply.body, R"({"status":false,"error":"Invalid data"})") << path << " " << page;
    }
    // The call made by bulk runs has no JSON around it, so the same failure must appear as the
    // plain error text of the Result.
    auto settings = direct([](CameraTarget c) {
      return EdgeRecording::updateRecordSettings(std::move(c), {true, "1", "5", "10"}, "");
    });
    EXPECT_EQ(settings.error(), "Invalid data") << page;
  }
}

// Separates two meanings of an error line. In a setter's answer it means that a value was refused,
// so the whole call fails even if other values were taken. In a read of several groups it means
// that one group is absent, so the remaining values are returned. A read for which nothing but
// error lines come back, such as getSmtpData here, fails again.
TEST_F(EventsRoutes, AnErrorLineFailsAnUpdateWhereverItStandsAndAMissingGroupOnlyShortensARead) {
  const char* invalid = R"({"status":false,"error":"Invalid data"})";
  // Kept apart so that they can be joined in either order. The case "in the middle" uses the
  // bracketed form and adds a line that repeats the refused key with its value; even this apparent
  // success must not hide the refusal.
  const std::string output = "Action.1.Output.Enabled=1\n", refused = "Error 400: Invalid value for Action.1.Output.Id\n";
  // The camera took the switch and refused the output number sent with it.
  const struct {
    const char* where;
    std::string body;
  } refusals[] = {{"first", refused + output},
                  {"in the middle", output + "[Error 400]: param value\nAction.1.Output.Id=9\n"},
                  {"last", output + refused}};
  for (const auto& r : refusals) {
    camera.setFault("/kAPI/element.cgi", Fault{.body = r.body});
    Reply reply = get("/api/updateActionOutput", "action=1&value=9&enabled=1");
    EXPECT_EQ(reply.status, 500u) << r.where;
    EXPECT_EQ(reply.body, invalid) << r.where;
  }
  // Without this the canned refusal would also answer the reads below, and the values set next
  // would never be seen.
  camera.clearFaults();

  // A camera without e-mail, trickle uploads, alarm inputs or streams 5, 7 and 8 answers those groups
  // with error lines.
  camera.reportMissingGroups(true);
  camera.set("Ftp.Enabled", "0");
  camera.set("Cifs.Enabled", "1");
  camera.set("DIO.Output.Count", "1");
  // Stream 6 is switched off and still appears in the expected list: the list tells which streams
  // the camera knows, not which ones are enabled.
  camera.set("Stream.6.Enabled", "0");
  // Image source 2 asks for streams 5 to 8, four for each source: (2 - 1) * 4 + 1 = 5. Three of
  // them are answered with error lines and one stays. Source 3 asks for 9 to 12 and finds none,
  // yet its reply is a success with an empty list, unlike the e-mail read, where an answer without
  // values is a failure.
  const RouteCase reads[] = {
      {"/api/getActionEnableWarning", "",
       "/kAPI/element.cgi?action=read&group=Smtp.Enabled&group=Smtp.Server&group=Ftp.Enabled&group=Cifs.Enabled",
       R"({"status":true,"Ftp.Enabled":"0","Cifs.Enabled":"1"})"},
      {"/api/getFtpData", "", "/kAPI/element.cgi?action=read&group=Ftp&group=Network.Trickle", R"({"status":true,"Ftp.Enabled":"0"})"},
      {"/api/getAlarmIOCount", "", "/kAPI/element.cgi?action=explain&group=DIO.Input.Count&group=DIO.Output.Count",
       R"({"status":true,"DIO.Output.Count":"1"})"},
      {"/api/getRecordSourceData/", "imageSourceId=2",
       "/kAPI/element.cgi?action=read&group=Stream.5.Enabled&group=Stream.6.Enabled&group=Stream.7.Enabled&group=Stream.8.Enabled",
       R"({"status":true,"streams":["Stream 6"]})"},
      {"/api/getRecordSourceData/", "imageSourceId=3",
       "/kAPI/element.cgi?action=read&group=Stream.9.Enabled&group=Stream.10.Enabled&group=Stream.11.Enabled&group=Stream.12.Enabled",
       R"({"status":true,"streams":[]})"},
      {"/api/getSmtpData", "", "/kAPI/element.cgi?action=read&group=Smtp", invalid},
      // A value that holds the words is a value like any other.
      {"/api/updateMailServer", "mailServer=Error%20400%20relay", "/kAPI/element.cgi?action=update&Smtp.Server=Error%20400%20relay",
       R"({"status":true,"Smtp.Server":"Error 400 relay"})"},
  };
  expectRoutes(reads);

  // A bulk run's template: the refused value alone is missing from the answer.
  camera.setFault("/kAPI/element.cgi", Fault{.body = "Error 400: Invalid value for Smtp.Enabled\nSmtp.Recipient=r\n"});
  // The fields are enabled, recipient, sender, port, server, login needed, user and password;
  // empty ones are not sent. The fake answer refuses the first and confirms the recipient. The
  // call succeeds with that one pair, where a single-value route would fail on the same error
  // line. The caller therefore has to compare the returned pairs with what it asked for.
  auto smtp = direct([](CameraTarget t) { return EventsActions::updateSMTPDetail(std::move(t), {"1", "r", "", "", "", "", "", "p"}); });
  ASSERT_TRUE(smtp.isSuccess()) << smtp.error();
  EXPECT_EQ(smtp.value(), (OrderedPairs{{"Smtp.Recipient", "r"}}));
}

// Three layers can fail: the HTTP status, the decoding of the text and the connection itself. Each
// has its own error prefix, and each must end as a 500 with a JSON body and not as an exception
// out of get().
TEST_F(EventsRoutes, ACameraFailureFailsThatRequestOnly) {
  struct Case {
    Fault fault;
    const char* error;  // the start of the error text
  } cases[] = {
      {Fault{.status = 503}, "Failed to fetch data: 503"},
      {Fault{.body = "Smtp.Server=\xFF\n", .contentType = "text/plain; charset=utf-8"}, "XML Parsing Error: "},
      {Fault{.drop = true}, "Error: "},
  };
  const std::pair<const char*, const char*> routes[] = {
      {"/api/updateMailServer", "mailServer=m"}, {"/api/getSmtpData", ""}, {"/api/getRecordSourceData/", "imageSourceId="}};
  for (const auto& c : cases) {
    camera.setFault("/kAPI/element.cgi", c.fault);
    for (const auto& [path, query] : routes) {
      Reply reply = get(path, query);
      EXPECT_EQ(reply.status, 500u) << path << " " << c.error;
      // Only the beginning is compared, because the text after the prefix comes from the failing
      // layer and may differ between systems.
      EXPECT_TRUE(reply.body.starts_with(std::string(R"({"status":false,"error":")") + c.error)) << path << " " << reply.body;
    }
  }
  camera.clearFaults();
  // Shows that the failures left nothing behind. No action count is set on this camera, so the 200
  // means that the request itself went through, not that a value was found.
  EXPECT_EQ(get("/api/getActionCount").status, 200u);
}

// Two addresses are in play: the one in the request and the one in the stored record. With a wrong
// address in the request the reads still succeed and the setter fails; with a wrong address in the
// record it is the other way round.
TEST_F(EventsRoutes, ReadsGoToTheStoredAddressAndSettersToTheRequestsOne) {
  const std::string elsewhere = freeLoopbackAddress();  // nothing listens there
  const std::pair<const char*, const char*> reads[] = {
      {"/api/getActionData", "action=1"}, {"/api/getAlarmInputData", "action=1"}, {"/api/getSmtpData", ""}};
  for (const auto& [path, query] : reads) EXPECT_EQ(get(path, query, elsewhere).status, 200u) << path;
  // The reads above did reach the camera. Clearing them makes the zero count further down prove
  // that the failed setter did not fall back to the stored address.
  camera.clearRequests();
  Reply setter = get("/api/updateActionFtp", "action=1&enabled=1", elsewhere);
  EXPECT_EQ(setter.status, 500u);
  EXPECT_TRUE(setter.body.starts_with(R"({"status":false,"error":"Error: )")) << setter.body;
  EXPECT_EQ(camera.requestCount(), 0u);

  // The stored address elsewhere: a read cannot reach the camera, a setter can.
  storeRecord(elsewhere);
  EXPECT_EQ(get("/api/updateActionFtp", "action=1&enabled=1").status, 200u);
  EXPECT_EQ(get("/api/getActionCount").status, 500u);
}

TEST_F(EventsRoutes, NotificationTargetsAndSnapshots) {
  // The setters come first and fill the camera; the three group reads after them must return
  // exactly those values in the order they were written. In the snapshot cases the image source
  // becomes part of the key with a dot added: 3 gives "Record.3.", an empty value gives "Record.",
  // and "2." gives "Record.2..", so a dot that is already there is not removed.
  const RouteCase cases[] = {
      {"/api/updateSmtpEnabled", "enabled=1", "/kAPI/element.cgi?action=update&Smtp.Enabled=1", R"({"status":true,"Smtp.Enabled":"1"})"},
      {"/api/updateMailServer", "mailServer=mail.example", "/kAPI/element.cgi?action=update&Smtp.Server=mail.example",
       R"({"status":true,"Smtp.Server":"mail.example"})"},
      {"/api/updatePortNumber", "portNumber=587", "/kAPI/element.cgi?action=update&Smtp.ServerPort=587",
       R"({"status":true,"Smtp.ServerPort":"587"})"},
      {"/api/updateFromAddress", "fromAddress=cam%40example", "/kAPI/element.cgi?action=update&Smtp.Sender=cam%40example",
       R"({"status":true,"Smtp.Sender":"cam@example"})"},
      {"/api/updateSenderMailTo", "mail=ops%40example", "/kAPI/element.cgi?action=update&Smtp.Recipient=ops%40example",
       R"({"status":true,"Smtp.Recipient":"ops@example"})"},
      {"/api/updateAuthEnabled", "enabled=1", "/kAPI/element.cgi?action=update&Smtp.AuthEnabled=1",
       R"({"status":true,"Smtp.AuthEnabled":"1"})"},
      {"/api/updateSmtpUserName", "userName=cam", "/kAPI/element.cgi?action=update&Smtp.UserName=cam",
       R"({"status":true,"Smtp.UserName":"cam"})"},
      // A value with a blank, "&", "#", "+" and "=" reaches the camera whole, every character encoded.
      {"/api/updateSmtpPassword", "password=p%20a%26s%23s%2Bw%3Dd", "/kAPI/element.cgi?action=update&Smtp.Password=p%20a%26s%23s%2Bw%3Dd",
       R"({"status":true,"Smtp.Password":"p a&s#s+w=d"})"},
      {"/api/updateEnableFtp", "enabled=1", "/kAPI/element.cgi?action=update&Ftp.Enabled=1", R"({"status":true,"Ftp.Enabled":"1"})"},
      {"/api/updateEnableSecureFtp", "enabled=0", "/kAPI/element.cgi?action=update&Ftp.SecureEnabled=0",
       R"({"status":true,"Ftp.SecureEnabled":"0"})"},
      {"/api/updateFtpServer", "ftpServer=ftp.example", "/kAPI/element.cgi?action=update&Ftp.Server=ftp.example",
       R"({"status":true,"Ftp.Server":"ftp.example"})"},
      {"/api/updateFtpPort", "ftpPort=21", "/kAPI/element.cgi?action=update&Ftp.ServerPort=21", R"({"status":true,"Ftp.ServerPort":"21"})"},
      {"/api/updateFtpUserName", "updateFtpUserName=up", "/kAPI/element.cgi?action=update&Ftp.UserName=up",
       R"({"status":true,"Ftp.UserName":"up"})"},
      {"/api/updateFtpPassword", "password=f%26p", "/kAPI/element.cgi?action=update&Ftp.Password=f%26p",
       R"({"status":true,"Ftp.Password":"f&p"})"},
      {"/api/updateFtpUploadPath", "path=/cam%201", "/kAPI/element.cgi?action=update&Ftp.UploadPath=%2Fcam%201",
       R"({"status":true,"Ftp.UploadPath":"/cam 1"})"},
      {"/api/updateEnableFtpLTR", "enabled=1", "/kAPI/element.cgi?action=update&Network.Trickle.Enabled=1",
       R"({"status":true,"Network.Trickle.Enabled":"1"})"},
      {"/api/updateEnableFtpMTR", "value=512", "/kAPI/element.cgi?action=update&Network.Trickle.Cap=512",
       R"({"status":true,"Network.Trickle.Cap":"512"})"},
      {"/api/updateEnableCifs", "enabled=1", "/kAPI/element.cgi?action=update&Cifs.Enabled=1", R"({"status":true,"Cifs.Enabled":"1"})"},
      {"/api/updateCifsNetWorkPath", "path=%5C%5Cnas%5Ccam", "/kAPI/element.cgi?action=update&Cifs.NetworkPath=%5C%5Cnas%5Ccam",
       R"({"status":true,"Cifs.NetworkPath":"\\\\nas\\cam"})"},
      {"/api/updateCifsDomainName", "name=WORK", "/kAPI/element.cgi?action=update&Cifs.Domain=WORK", R"({"status":true,"Cifs.Domain":"WORK"})"},
      {"/api/updateCifsUserName", "name=share", "/kAPI/element.cgi?action=update&Cifs.UserName=share",
       R"({"status":true,"Cifs.UserName":"share"})"},
      {"/api/updateCifsPassword", "password=c%C3%B6p", "/kAPI/element.cgi?action=update&Cifs.Password=c%C3%B6p",
       R"({"status":true,"Cifs.Password":"cöp"})"},
      {"/api/getSmtpData", "", "/kAPI/element.cgi?action=read&group=Smtp",
       R"({"status":true,"Smtp.Enabled":"1","Smtp.Server":"mail.example","Smtp.ServerPort":"587","Smtp.Sender":"cam@example","Smtp.Recipient":"ops@example","Smtp.AuthEnabled":"1","Smtp.UserName":"cam","Smtp.Password":"p a&s#s+w=d"})"},
      {"/api/getFtpData", "", "/kAPI/element.cgi?action=read&group=Ftp&group=Network.Trickle",
       R"({"status":true,"Ftp.Enabled":"1","Ftp.SecureEnabled":"0","Ftp.Server":"ftp.example","Ftp.ServerPort":"21","Ftp.UserName":"up","Ftp.Password":"f&p","Ftp.UploadPath":"/cam 1","Network.Trickle.Enabled":"1","Network.Trickle.Cap":"512"})"},
      {"/api/getCifsData", "", "/kAPI/element.cgi?action=read&group=Cifs",
       R"({"status":true,"Cifs.Enabled":"1","Cifs.NetworkPath":"\\\\nas\\cam","Cifs.Domain":"WORK","Cifs.UserName":"share","Cifs.Password":"cöp"})"},
      {"/api/updateSnapShotEnabled", "enabled=1&imageSourceId=3", "/kAPI/element.cgi?action=update&Record.3.Snapshot.Enabled=1",
       R"({"status":true,"Record.3.Snapshot.Enabled":"1"})"},
      {"/api/updateSnapShotRecordSource", "streamId=2&imageSourceId=", "/kAPI/element.cgi?action=update&Record.Snapshot.StreamId=2",
       R"({"status":true,"Record.Snapshot.StreamId":"2"})"},
      {"/api/updateSnapShotRecordSource", "streamId=2&imageSourceId=2.", "/kAPI/element.cgi?action=update&Record.2..Snapshot.StreamId=2",
       R"({"status":true,"Record.2..Snapshot.StreamId":"2"})"},
  };
  expectRoutes(cases);

  // A key that the camera sends twice stands once, with the later value, at the first place.
  camera.setFault("/kAPI/element.cgi", Fault{.body = "Ftp.Enabled=1\nNetwork.Trickle.Cap=1\nFtp.Enabled=0\n"});
  // Traced through: Ftp.Enabled=1 takes the first place, Network.Trickle.Cap the second, and the
  // later Ftp.Enabled=0 changes the value in the first place without adding a third entry.
  EXPECT_EQ(get("/api/getFtpData").body, R"({"status":true,"Ftp.Enabled":"0","Network.Trickle.Cap":"1"})");
}

// The settings page needs the stored passwords, so the replies carry them in full, while the call
// log must hold no part of them. Both directions are covered: values read from the camera and a
// value sent to it.
TEST_F(EventsRoutes, TargetPasswordsGoToTheBrowserButNeverIntoTheLog) {
  // The first value contains "&", "," and "=" and the second a blank. A mask that ended at such a
  // character would leave the rest of the password in the log.
  const std::string secrets[] = {"s3cr&t,x=y", "pa ss", "pw2"};
  camera.set("Smtp.Password", secrets[0]);
  camera.set("Ftp.Password", secrets[1]);
  camera.set("Cifs.Password", secrets[2]);
  EXPECT_NE(get("/api/getSmtpData").body.find(R"("Smtp.Password":"s3cr&t,x=y")"), std::string::npos);
  EXPECT_NE(get("/api/getFtpData").body.find(R"("Ftp.Password":"pa ss")"), std::string::npos);
  EXPECT_NE(get("/api/getCifsData").body.find(R"("Cifs.Password":"pw2")"), std::string::npos);
  EXPECT_EQ(get("/api/updateCifsPassword", "password=n%26w%2Cp").status, 200u);
  // Log lines are written in the background. Reading the file too early could miss them, and the
  // checks for absent text would then pass without proving anything.
  CameraCallLog::waitForWrites();
  const std::string log = slurp(CameraCallLog::file());
  // Guards the search below: the log must contain the calls at all. As an ASSERT it ends the test
  // here, because searching an empty log for passwords would succeed for the wrong reason.
  ASSERT_NE(log.find("group=Smtp"), std::string::npos);
  // Pieces are searched for as well as whole values. "t,x=y" is what stays if masking stops at
  // "&", and "w,p" or "%2Cp" what stays if it stops at a comma. The password that was sent is
  // looked for both decoded and encoded.
  for (const char* part : {"s3cr", "t,x=y", "pa ss", "pw2", "n&w", "n%26w", "w,p", "%2Cp"})
    EXPECT_EQ(log.find(part), std::string::npos) << part << "\n" << log;

  // A reply line's whole value is masked, whatever it holds.
  EXPECT_EQ(CommonUtils::maskReplyText("Smtp.Server=m\nSmtp.Password = a&b,c=d\r\nCifs.Password=\n"),
            "Smtp.Server=m\nSmtp.Password =****\r\nCifs.Password=****\n");
}

// Three parts follow one another: routes against the camera's stored values, then bodies that the
// test supplies, then parameters that are refused before sending. The first part depends on its
// order, since getRecordStatus1 and getRecordStatus return what the earlier setters wrote.
TEST_F(EventsRoutes, EventRecording) {
  camera.set("Stream.Count", "8");
  camera.set("Record.Backfill.Monitored.Enabled", "1");
  camera.set("Record.Backfill.Monitored.IPAddress", "10.0.0.2");
  // Lies outside the Monitored group, so getOfflineRecordSetting must leave it out, while
  // getRecordStatus, which reads the whole Record group, must return it.
  camera.set("Record.Backfill.Other", "x");
  camera.set("Record.2.Enabled", "1");
  camera.set("Record.2.Snapshot.StreamId", "6");
  camera.set("Stream.5.Enabled", "1");
  camera.set("Stream.6.Enabled", "0");
  // Image source 2 asks for streams 5 to 8 and 3 for 9 to 12, but "02" gets 1 to 4: it is not read
  // as the number 2. Record source and record status are read as numbers, so "07" is sent as 7 and
  // "+0" as 0. The keys in the replies differ by route: getRecordStatus1 and updateRecordStatus
  // drop the source number, the other setters and getRecordStatus keep it.
  const RouteCase cases[] = {
      {"/api/getStreamCount", "", "/kAPI/element.cgi?action=read&group=Stream.count", R"({"status":true})"},
      {"/api/getOfflineRecordSetting", "imageSourceId=", "/kAPI/element.cgi?action=read&group=Record.Backfill.Monitored",
       R"({"status":true,"Record.Backfill.Monitored.Enabled":"1","Record.Backfill.Monitored.IPAddress":"10.0.0.2"})"},
      {"/api/upDatePostEvent", "postEvent=10&imageSourceId=", "/kAPI/element.cgi?action=update&Record.Duration.Post=10",
       R"({"status":true,"Record.Duration.Post":"10"})"},
      {"/api/upDatePostEvent", "postEvent=10&imageSourceId=2", "/kAPI/element.cgi?action=update&Record.2.Duration.Post=10",
       R"({"status":true,"Record.2.Duration.Post":"10"})"},
      {"/api/upDatePreEvent", "preEvent=3&imageSourceId=2", "/kAPI/element.cgi?action=update&Record.2.Duration.Pre=3",
       R"({"status":true,"Record.2.Duration.Pre":"3"})"},
      {"/api/upDateEnableEventRecord", "enabled=1&imageSourceId=", "/kAPI/element.cgi?action=update&Record.Enabled=1",
       R"({"status":true,"Record.Enabled":"1"})"},
      {"/api/updateMonitoredIPAddress/", "monitored_IPAddress=10.0.0.9&imageSourceId=",
       "/kAPI/element.cgi?action=update&Record.Backfill.Monitored.IPAddress=10.0.0.9",
       R"({"status":true,"data":"Record.Backfill.Monitored.IPAddress=10.0.0.9\n"})"},
      {"/api/getRecordSourceData/", "imageSourceId=2",
       "/kAPI/element.cgi?action=read&group=Stream.5.Enabled&group=Stream.6.Enabled&group=Stream.7.Enabled&group=Stream.8.Enabled",
       R"({"status":true,"streams":["Stream 5","Stream 6"]})"},
      {"/api/getRecordSourceData/", "imageSourceId=3",
       "/kAPI/element.cgi?action=read&group=Stream.9.Enabled&group=Stream.10.Enabled&group=Stream.11.Enabled&group=Stream.12.Enabled",
       R"({"status":true,"streams":[]})"},
      {"/api/getRecordSourceData/", "imageSourceId=02",
       "/kAPI/element.cgi?action=read&group=Stream.1.Enabled&group=Stream.2.Enabled&group=Stream.3.Enabled&group=Stream.4.Enabled",
       R"({"status":true,"streams":[]})"},
      {"/api/updateRecordSource/", "source_record=07&imageSourceId=2", "/kAPI/element.cgi?action=update&Record.2.StreamId=7",
       R"({"status":true,"Record.2.StreamId":"7"})"},
      {"/api/updateRecordStatus/", "record_status=%2B0&imageSourceId=2", "/kAPI/element.cgi?action=update&Record.2.Enabled=0",
       R"({"status":true,"Record.Enabled":"0"})"},
      {"/api/getRecordStatus1/", "imageSourceId=2", "/kAPI/element.cgi?action=read&group=Record.2",
       R"({"status":true,"Record.Enabled":"0","Record.Snapshot.StreamId":"6","Record.Duration.Post":"10","Record.Duration.Pre":"3","Record.StreamId":"7"})"},
      {"/api/getRecordStatus/", "", "/kAPI/element.cgi?action=read&group=Record",
       R"({"status":true,"Record.Backfill.Monitored.Enabled":"1","Record.Backfill.Monitored.IPAddress":"10.0.0.9","Record.Backfill.Other":"x","Record.2.Enabled":"0","Record.2.Snapshot.StreamId":"6","Record.Duration.Post":"10","Record.2.Duration.Post":"10","Record.2.Duration.Pre":"3","Record.Enabled":"1","Record.2.StreamId":"7"})"},
  };
  expectRoutes(cases);

  // Stream lists and normalised record keys from bodies of the camera's own.
  struct BodyCase {
    const char* path;
    const char* query;
    // In the first body CRLF and the blank line do no harm, stream 5 is listed once although it
    // comes twice, and the lines "Stream.7.Enabled=a=b" and "bad" are dropped because they do not
    // have exactly one "=". "Stream5" is a proper pair, but it has no number between dots, so the
    // whole read fails. Record.1.Enabled=1 and Record.2.Enabled=0 both become Record.Enabled, and
    // the later 0 stays.
    const char* body;
    const char* reply;
  } bodies[] = {
      {"/api/getRecordSourceData/", "imageSourceId=2", "Stream.5.Enabled=1\r\nStream.6.Enabled=0\n\nStream.5.Enabled=1\nStream.7.Enabled=a=b\nbad\n",
       R"({"status":true,"streams":["Stream 5","Stream 6"]})"},
      {"/api/getRecordSourceData/", "imageSourceId=2", "", R"({"status":true,"streams":[]})"},
      {"/api/getRecordSourceData/", "imageSourceId=2", "Stream5=1\n",
       R"({"status":false,"error":"Invalid data format: No stream number in \"Stream5\""})"},
      {"/api/getRecordStatus1/", "imageSourceId=", "Record.1.Enabled=1\nRecord.2.Enabled=0\n", R"({"status":true,"Record.Enabled":"0"})"},
      {"/api/updateRecordStatus/", "record_status=1&imageSourceId=", "Record.1.Enabled=1\nRecord.Duration.Pre=2\n",
       R"({"status":true,"Record.Enabled":"1"})"},
      {"/api/updateRecordStatus/", "record_status=1&imageSourceId=", "OK\n", R"({"status":true})"},
  };
  for (const auto& c : bodies) {
    camera.setFault("/kAPI/element.cgi", Fault{.body = c.body});
    EXPECT_EQ(get(c.path, c.query).body, c.reply) << c.path << " " << c.body;
  }
  camera.clearFaults();

  // Whole numbers are checked before anything is sent; the image source is required where unused.
  camera.clearRequests();
  // A word, an empty value, a leading blank, a fraction, two signs and a number of twenty digits
  // that does not fit into 64 bits. They throw and do not yield a JSON failure, and the count at
  // the end shows that the check comes before the request.
  for (const char* bad : {"on", "", " 1", "1.0", "+-1", "99999999999999999999"})
    EXPECT_THROW(get("/api/updateRecordStatus/", std::string("imageSourceId=&record_status=") + bad), std::exception) << bad;
  EXPECT_THROW(get("/api/updateRecordSource/", "imageSourceId=&source_record=x"), std::exception);
  EXPECT_THROW(get("/api/getOfflineRecordSetting"), MissingParameter);
  EXPECT_THROW(get("/api/updateMonitoredIPAddress/", "monitored_IPAddress=10.0.0.1"), MissingParameter);
  EXPECT_EQ(camera.requestCount(), 0u);
}

// Record settings are sent as a whole or not at all: each of the four cases with one absent field
// is refused before sending. The e-mail and FTP setters differ, since they merely leave out empty
// details.
TEST_F(EventsRoutes, RecordSettingsFromATemplate) {
  using T = EdgeRecording::RecordTemplate;
  struct Case {
    // In order: enabled, stream, seconds before the event, seconds after it. The request carries
    // the last two the other way round: {false, "2", "5", "10"} sends Duration.Post=10 before
    // Duration.Pre=5. The stream is sent as text, so "Stream 3" arrives as Stream%203.
    T settings;
    // Goes between "Record." and the setting and must bring its own dot: "2." gives
    // Record.2.Enabled, an empty prefix gives Record.Enabled. This differs from the routes, which
    // take the bare number.
    const char* prefix;
    const char* request;  // "" : nothing sent, "Invalid parameter"
  } cases[] = {
      {{false, "2", "5", "10"}, "",
       "/kAPI/element.cgi?action=update&Record.Enabled=0&Record.StreamId=2&Record.Duration.Post=10&Record.Duration.Pre=5"},
      {{true, "Stream 3", "1", "2"}, "2.",
       "/kAPI/element.cgi?action=update&Record.2.Enabled=1&Record.2.StreamId=Stream%203&Record.2.Duration.Post=2&Record.2.Duration.Pre=1"},
      {{std::nullopt, "2", "5", "10"}, "", ""},
      {{true, "2", std::nullopt, "10"}, "", ""},
      {{true, std::nullopt, "5", "10"}, "", ""},
      {{true, "2", "5", std::nullopt}, "", ""},
  };
  for (const auto& c : cases) {
    camera.clearRequests();
    auto result = direct([&](CameraTarget t) { return EdgeRecording::updateRecordSettings(std::move(t), c.settings, c.prefix); });
    if (*c.request) {
      EXPECT_TRUE(result.isSuccess()) << c.request;
      EXPECT_EQ(received(), std::vector<std::string>{c.request});
    } else {
      EXPECT_EQ(result.error(), "Invalid parameter");
      // An error text alone would not show that the refusal happened locally; the zero count does.
      EXPECT_EQ(camera.requestCount(), 0u);
    }
  }
}

// Each setter builds one request from a row of template fields. The enabled field decides: "1"
// sends the details that are filled in, "0" sends the switch alone, and for e-mail, FTP and CIFS
// an empty field refuses the call before sending.
TEST_F(EventsRoutes, TemplateSetters) {
  using A = EventsActions;
  // The last hex escape ends at "~" because that is no hex digit; a letter from a to f or a digit
  // in its place would be read as part of the escape and change the byte.
  const std::string special = "a b&c#d+e\xC3\xA9~";  // blank, "&", "#", "+", non-ASCII
  // The same text as the template setters send it in a password: the blank becomes "+" and a real
  // plus becomes %2B, while "~" stays. The password routes encode a blank as %20 instead, so the
  // two expectations cannot be exchanged.
  const std::string form = "a+b%26c%23d%2Be%C3%A9~";
  struct Case {
    // Wraps one setter with its fields so that direct() can supply the camera. The lambdas refer
    // to `special` by reference, which works because direct() returns only when the operation has
    // finished.
    std::function<Task<Result<OrderedPairs>>(CameraTarget)> op;
    std::string request;  // after "/kAPI/"; "" : nothing sent, "Invalid parameter"
  } cases[] = {
      {[&](CameraTarget t) { return A::updateSMTPDetail(std::move(t), {"1", "ops@x", "", "25", "mail", "1", "u", special}); },
       "element.cgi?action=update&Smtp.Enabled=1&Smtp.Recipient=ops%40x&Smtp.ServerPort=25&Smtp.Server=mail&Smtp.AuthEnabled=1"
       "&Smtp.UserName=u&Smtp.Password=" + form},
      {[&](CameraTarget t) { return A::updateSMTPDetail(std::move(t), {"1", "r", "s", "", "", "", "", ""}); },
       "element.cgi?action=update&Smtp.Enabled=1&Smtp.Recipient=r&Smtp.Sender=s"},
      // Another value than "1" switches e-mail off, alone.
      {[&](CameraTarget t) { return A::updateSMTPDetail(std::move(t), {"0", "r", "s", "25", "m", "1", "u", "p"}); },
       "element.cgi?action=update&Smtp.Enabled=0"},
      {[&](CameraTarget t) { return A::updateSMTPDetail(std::move(t), {"", "r", "s", "25", "m", "1", "u", "p"}); }, ""},
      {[&](CameraTarget t) {
         // The last two fields are the trickle switch and its cap. The cap of 512 goes out only
         // when that switch is "1"; here it is "0", so the request ends with
         // Network.Trickle.Enabled=0. The following case has "1" and sends both.
         return A::updateFTPDetail(std::move(t), {"1", "1", "ftp", "21", "u", special, "/up", "0", "512"});
       },
       "element.cgi?action=update&Ftp.Enabled=1&Ftp.SecureEnabled=1&Ftp.Server=ftp&Ftp.ServerPort=21&Ftp.UserName=u"
       "&Ftp.Password=" + form + "&Ftp.UploadPath=%2Fup&Network.Trickle.Enabled=0"},
      {[&](CameraTarget t) { return A::updateFTPDetail(std::move(t), {"1", "", "", "", "", "", "", "1", "512"}); },
       "element.cgi?action=update&Ftp.Enabled=1&Network.Trickle.Enabled=1&Network.Trickle.Cap=512"},
      {[&](CameraTarget t) { return A::updateFTPDetail(std::move(t), {"0", "1", "ftp", "21", "u", "p", "/", "1", "5"}); },
       "element.cgi?action=update&Ftp.Enabled=0"},
      {[&](CameraTarget t) { return A::updateFTPDetail(std::move(t), {"", "1", "ftp", "21", "u", "p", "/", "1", "5"}); }, ""},
      {[&](CameraTarget t) { return A::updateCIFSDetail(std::move(t), {"0", "\\\\nas", "", "", ""}); },
       "element.cgi?action=update&Cifs.Enabled=0"},
      {[&](CameraTarget t) { return A::updateCIFSDetail(std::move(t), {"1", "\\\\nas\\x", "", "u", special}); },
       "element.cgi?action=update&Cifs.Enabled=1&Cifs.NetworkPath=%5C%5Cnas%5Cx&Cifs.UserName=u&Cifs.Password=" + form},
      {[&](CameraTarget t) { return A::updateCIFSDetail(std::move(t), {"", "p", "d", "u", "w"}); }, ""},
      {[&](CameraTarget t) { return A::updateSnapshot(std::move(t), {"1", "Stream 3"}, "2."); },
       "element.cgi?action=update&Record.2.Snapshot.Enabled=1&Record.2.Snapshot.StreamId=3"},
      {[&](CameraTarget t) { return A::updateSnapshot(std::move(t), {"1", std::nullopt}, ""); },
       "element.cgi?action=update&Record.Snapshot.Enabled=1"},
      {[&](CameraTarget t) { return A::updateSnapshot(std::move(t), {"", "none"}, ""); },
       "element.cgi?action=update&Record.Snapshot.Enabled&Record.Snapshot.StreamId=0"},
      {[&](CameraTarget t) { return A::updateSnapshot(std::move(t), {std::nullopt, std::nullopt}, ""); }, ""},
      {[&](CameraTarget t) { return A::updateSnapshot(std::move(t), {"1", "Stream 99999999999999999999"}, ""); }, ""},
  };
  // For the snapshot cases an absent field and an empty one are different things. An absent stream
  // is left out, "none" is sent as 0, and an empty switch is sent as the bare key without "=". If
  // both are absent nothing remains to send, and a stream number too large for 64 bits is reported
  // as "Invalid parameter" and not as an exception.
  for (const auto& c : cases) {
    camera.clearRequests();
    auto result = direct(c.op);
    if (c.request.empty()) {
      EXPECT_EQ(result.error(), "Invalid parameter");
      EXPECT_EQ(camera.requestCount(), 0u);
    } else {
      EXPECT_TRUE(result.isSuccess()) << c.request;
      EXPECT_EQ(received(), std::vector<std::string>{"/kAPI/" + c.request});
    }
  }
  // The camera's answer tells a bulk run which values it took.
  auto taken = direct([](CameraTarget t) { return A::updateSnapshot(std::move(t), {"1", "Stream 6"}, ""); });
  ASSERT_TRUE(taken.isSuccess());
  // The key names and the number 6 come from the camera's answer, not from the template, which
  // said "Stream 6".
  EXPECT_EQ(taken.value(), (OrderedPairs{{"Record.Snapshot.Enabled", "1"}, {"Record.Snapshot.StreamId", "6"}}));

  // The first run of digits counts: "s10 and 20" gives 10 and "007" gives 7. Text without digits
  // gives 0, which is how "none" becomes stream 0. The largest 64-bit value is still accepted.
  for (auto [text, number] : std::initializer_list<std::pair<const char*, std::int64_t>>{
           {"Stream 2", 2}, {"none", 0}, {"", 0}, {"s10 and 20", 10}, {"007", 7}, {"9223372036854775807", INT64_MAX}})
    EXPECT_EQ(A::getApiNumber(text), number) << text;
  // One above the limit throws and is not wrapped or clamped. Callers have to handle this;
  // updateSnapshot turns such input into "Invalid parameter".
  EXPECT_THROW(A::getApiNumber("9223372036854775808"), std::out_of_range);
}

// Covers the two kinds of card answers: the status text, which is split into pairs, and the
// commands, whose answer is boiled down to a yes or no.
TEST_F(EventsRoutes, MemoryCard) {
  auto canned = [&](const std::string& body) { camera.setCanned("/kAPI/storage.cgi", Reply::text(200, body, "text/plain")); };
  // Commas and line ends both separate entries, and blanks inside a value such as "31 GB" stay.
  // "bad" has no "=" and "a=b=c" has two, so both are dropped. DISK comes twice: the reply shows
  // the later SD2 in the first place.
  canned("DISK=SD1, FILETYPE=vfat,TOTALSIZE=31 GB,\nFREESPACE=20 GB,STATUS=ready, bad, a=b=c,DISK=SD2\n");
  // The body is the same for both calls; what differs is the request. An empty image source leaves
  // StorageId out entirely and does not send it with an empty value.
  const RouteCase cases[] = {
      {"/api/getSDCardStatus/", "imageSourceId=", "/kAPI/storage.cgi?action=DevStatus",
       R"({"status":true,"DISK":"SD2","FILETYPE":"vfat","TOTALSIZE":"31 GB","FREESPACE":"20 GB","STATUS":"ready"})"},
      {"/api/getSDCardStatus/", "imageSourceId=2", "/kAPI/storage.cgi?action=DevStatus&StorageId=2",
       R"({"status":true,"DISK":"SD2","FILETYPE":"vfat","TOTALSIZE":"31 GB","FREESPACE":"20 GB","STATUS":"ready"})"},
  };
  expectRoutes(cases);

  struct Command {
    const char* body;
    // True needs a line that is exactly OK once blanks and the line end are removed.
    // "DevMount\nOK\n" passes because OK has a line of its own, while "NOK", "NOT OK" and
    // lower-case "ok" do not, so a plain search for the letters would be wrong.
    bool success;
  } commands[] = {{"OK", true}, {" OK \r\n", true}, {"DevMount\nOK\n", true}, {"ok", false},
                  {"NOK", false}, {"NOT OK", false}, {"", false}, {"FAIL", false}};
  for (const char* path : {"/api/mountMemoryCard/", "/api/unmountMemoryCard/", "/api/formatMemoryCard/"}) {
    for (const auto& c : commands) {
      canned(c.body);
      camera.clearRequests();
      Reply reply = get(path, "imageSourceId=1");
      // The status stays true even if the card refused the command, because the camera did answer.
      // The outcome of the command is in is_success, and a caller has to look at both.
      EXPECT_EQ(reply.body, std::string(R"({"status":true,"is_success":)") + (c.success ? "true}" : "false}")) << path << c.body;
    }
    const std::string action = std::string(path) == "/api/mountMemoryCard/" ? "DevMount"
                               : std::string(path) == "/api/unmountMemoryCard/" ? "DevUnmount" : "DevFormat";
    // The requests were cleared before each command, so this sees the last one for the path and
    // ties the route to its action name.
    EXPECT_EQ(received(), std::vector<std::string>{"/kAPI/storage.cgi?action=" + action + "&StorageId=1"});
  }
  // Changes the login on the camera's side only; the record keeps the old one. Here the call
  // itself fails, so the reply has status false with the 401 and no is_success at all.
  camera.setUser("admin", "changed");  // the stored login is refused
  EXPECT_EQ(get("/api/formatMemoryCard/", "imageSourceId=").body, R"({"status":false,"error":"Failed to fetch data: 401"})");
}

// Missing parameters must surface before the camera is contacted. The routes are split by what can
// be left out: those in the first list have parameters of their own, and those in the second need
// nothing beyond the camera's address and MAC.
TEST_F(EventsRoutes, EveryRouteNeedsItsParametersBeforeSending) {
  const char* paths[] = {
      "/api/updateActionCisf", "/api/updateActionFtp", "/api/updateActionSmtp", "/api/updateActionSnapshot",
      "/api/updateActionRecord", "/api/updateActionOutput", "/api/getActionData", "/api/updateAlarmOutputDuration",
      "/api/updateAlarmOutputTime", "/api/updateAlarmInputAction", "/api/updateAlarmInputNormal",
      "/api/updateAlarmInputEnabled", "/api/getAlarmOutputData", "/api/getAlarmInputData", "/api/updateSmtpEnabled",
      "/api/updateMailServer", "/api/updatePortNumber", "/api/updateFromAddress", "/api/updateSenderMailTo",
      "/api/updateAuthEnabled", "/api/updateSmtpUserName", "/api/updateSmtpPassword", "/api/updateEnableFtp",
      "/api/updateEnableSecureFtp", "/api/updateFtpServer", "/api/updateFtpPort", "/api/updateFtpUserName",
      "/api/updateFtpPassword", "/api/updateFtpUploadPath", "/api/updateEnableFtpLTR", "/api/updateEnableFtpMTR",
      "/api/updateEnableCifs", "/api/updateCifsNetWorkPath", "/api/updateCifsDomainName", "/api/updateCifsUserName",
      "/api/updateCifsPassword", "/api/updateSnapShotRecordSource", "/api/updateSnapShotEnabled",
      "/api/getOfflineRecordSetting", "/api/upDatePostEvent", "/api/upDatePreEvent", "/api/upDateEnableEventRecord",
      "/api/updateMonitoredIPAddress/", "/api/getRecordSourceData/", "/api/updateRecordSource/",
      "/api/updateRecordStatus/", "/api/getRecordStatus1/", "/api/getSDCardStatus/", "/api/mountMemoryCard/",
      "/api/unmountMemoryCard/", "/api/formatMemoryCard/"};
  const char* bare[] = {"/api/getActionEnableWarning", "/api/getActionCount", "/api/getAlarmIOCount", "/api/getSmtpData",
                        "/api/getFtpData",           "/api/getCifsData",    "/api/getStreamCount",  "/api/getRecordStatus/"};
  // Keeps an entry from being lost from the lists unnoticed. The number is not taken from the
  // route table, so a new route has to be added to a list and counted here by hand.
  EXPECT_EQ(std::size(paths) + std::size(bare), 59u);
  // get() supplies address and MAC, so what is missing must be a parameter of the route itself.
  for (const char* path : paths) EXPECT_THROW(get(path), MissingParameter) << path;
  // These routes have no parameter of their own to omit, so the address is left out instead and
  // the target is built without get().
  for (const char* path : bare) EXPECT_THROW(send(std::string(path) + "?mac=" + kMac), MissingParameter) << path;
  // A camera without a record, or an address that is no IP literal: the plain-text 500, nothing sent.
  EXPECT_THROW(send("/api/getSmtpData?ipaddress=" + address + "&mac=02:00:00:00:61:99"), CustomError);
  // The mail server is given, so the exception can only be due to the host name, which counts as a
  // missing address.
  EXPECT_THROW(send(std::string("/api/updateMailServer?ipaddress=cam.example&mailServer=m&mac=") + kMac), MissingParameter);
  EXPECT_EQ(camera.requestCount(), 0u);
}

// Six reads are under way at once on one loop. Since replies drop the action number from their
// keys, a caller could not notice that it got the answer for another action; only the value can
// show a mix-up.
TEST_F(EventsRoutes, OverlappingActionReadsEachGetTheirOwnAction) {
  // Odd actions get 1 and even ones 0, so neighbouring requests expect different values and an
  // answer shifted by one place fails.
  for (int n = 1; n <= 6; ++n) camera.set("Action." + std::to_string(n) + ".Record.Enabled", std::to_string(n % 2));
  // Only a delay is set, and the camera still gives its normal answer. The 150 milliseconds keep
  // the earlier requests open while the later ones start; without them each could finish before
  // the next begins.
  camera.setFault("/kAPI/element.cgi", Fault{.delay = std::chrono::milliseconds(150)});
  // The launch policy below is needed: a deferred task would run only when its future is asked,
  // one after another, and nothing would overlap. Each thread takes its own copy of `n`, because
  // the loop variable goes on changing.
  std::vector<std::future<Reply>> replies;
  for (int n = 1; n <= 6; ++n)
    replies.push_back(std::async(std::launch::async, [this, n] { return get("/api/getActionData", "action=" + std::to_string(n)); }));
  for (int n = 1; n <= 6; ++n)
    EXPECT_EQ(replies[n - 1].get().body, R"({"status":true,"Action.Record.Enabled":")" + std::to_string(n % 2) + "\"}") << n;
  // Only the number of requests is checked, since the order in which six threads reach the camera
  // is not fixed.
  EXPECT_EQ(received().size(), 6u);
}

}  // namespace
}  // namespace cvm::test
