// The camera's automatic firmware update and its firmware detail against the fake camera.
#include "maintenance/firmware_auto_update.hpp"
#include "maintenance/maintenance_fixture.hpp"

namespace cvm::test {
namespace {

using Targets = std::vector<std::string>;

// The date lies far ahead so that it still counts as the future whenever the test runs. The shape
// is year-month-day, a slash, then hours and minutes.
constexpr const char* kFuture = "2099-03-01/23:30";
// This is kFuture as it goes over the wire, "/" as %2F and ":" as %3A. Change the two together.
const std::string kScheduleSent =
    "GET /kAPI/element.cgi?action=update&System.Firmware.AutoUpdate.ScheduleUpdate.Enable=On"
    "&System.Firmware.AutoUpdate.ScheduleUpdate.Time=2099-03-01%2F23%3A30";

// The firmware detail has two halves: settings read from the camera and state kept by the tool.
// The fixture serves the first from the fake camera and replaces the second by a hook, so a test
// steers it through `managed` and reads from `asked` how it was called.
class FirmwareAutoUpdateTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    registerFirmwareAutoUpdateRoutes(table);
    storeRecord();
    // In its normal mode the fake camera answers in the order in which the keys are set here, and
    // the expected replies depend on that. System.FriendlyName is there to show that a key outside
    // the requested groups stays out of the reply.
    for (const auto& [key, value] : OrderedPairs{{"System.Version.Firmware", "8.3.2.1.0"},
                                                 {"System.Firmware.AutoUpdate.CurrentStatus", "Idle"},
                                                 {"System.Firmware.AutoUpdate.Enable", "On"},
                                                 {"System.Firmware.AutoUpdate.WeeklyCheck.Enable", "Off"},
                                                 {"System.FriendlyName", "not asked for"}})
      camera.set(key, value);
    // The tool-managed half answers what the test sets, and notes what it was asked.
    FirmwareAutoUpdate::useToolManagedDetail(
        [this](std::string mac, std::optional<std::string> version, std::optional<std::string> check) -> Task<Json> {
          // "-" stands for an argument that was not given, so an absent checkUpdate can be told
          // from any value the tests send.
          asked = mac + " " + version.value_or("-") + " " + check.value_or("-");
          // `managed` is read at the time of the call, so a test may change it between two
          // requests without setting the hook again.
          co_return managed;
        });
  }
  void TearDown() override {
    // The hook holds `this` and is kept outside the fixture. Left in place, it would point to a
    // destroyed object in the next test that asks for a detail.
    FirmwareAutoUpdate::useToolManagedDetail({});
    MaintenanceTest::TearDown();
  }

  // The two nulls are reported differently: an absent schedule becomes an empty string, while
  // autoUpdate stays null.
  Json managed = Json{{"pgc", "3"}, {"canUpdate", true}, {"scheduledUpdateDateTime", nullptr}, {"autoUpdate", nullptr}};
  std::string asked;
};

TEST_F(FirmwareAutoUpdateTest, EachRouteSendsItsRequestAndAnswersItsReply) {
  // Ten groups are asked for in this fixed order. The fake camera holds four of them, and the
  // other six leave no key in the reply.
  const std::string readAll =
      "GET /kAPI/element.cgi?action=read&group=System.Version.Firmware"
      "&group=System.Firmware.AutoUpdate.AutoApplyUpgrade.Enable&group=System.Firmware.AutoUpdate.AutoApplyUpgrade.Time"
      "&group=System.Firmware.AutoUpdate.ScheduleUpdate.Enable&group=System.Firmware.AutoUpdate.ScheduleUpdate.Time"
      "&group=System.Firmware.AutoUpdate.WeeklyCheck.Enable&group=System.Firmware.AutoUpdate.WeeklyCheck.DayTime"
      "&group=System.Firmware.AutoUpdate.CurrentStatus&group=System.Firmware.AutoUpdate.AutoApplyUpgrade.WeekDays"
      "&group=System.Firmware.AutoUpdate.Enable";
  // The order of the rows matters: the read at the end expects the value "On&System.Hostname=x"
  // that the row before it stored. That value also proves that the camera took the text as one
  // setting and not as two.
  struct Case {
    const char* route;
    const char* query;
    std::string sent;
    const char* reply;
  } cases[] = {
      {"updateCloudUpgrade", "autoUpgradeEnable=Off",
       "GET /kAPI/element.cgi?action=update&System.Firmware.AutoUpdate.Enable=Off",
       R"({"status":true,"data":"System.Firmware.AutoUpdate.Enable=Off\n","error":"successfully updated"})"},
      // The value reaches the camera encoded: no second key.
      {"updateCloudUpgrade", "autoUpgradeEnable=On%26System.Hostname%3Dx",
       "GET /kAPI/element.cgi?action=update&System.Firmware.AutoUpdate.Enable=On%26System.Hostname%3Dx",
       R"({"status":true,"data":"System.Firmware.AutoUpdate.Enable=On&System.Hostname=x\n","error":"successfully updated"})"},
      {"getFirmwareAutoUpgradeDetail", "", readAll,
       R"({"status":true,"System.Version.Firmware":"8.3.2.1.0","System.Firmware.AutoUpdate.CurrentStatus":"Idle",)"
       R"("System.Firmware.AutoUpdate.Enable":"On&System.Hostname=x","System.Firmware.AutoUpdate.WeeklyCheck.Enable":"Off"})"},
  };
  for (const auto& c : cases) {
    camera.clearRequests();
    Reply reply = get(c.route, c.query);
    EXPECT_EQ(reply.status, 200u) << c.route;
    EXPECT_EQ(reply.body, c.reply) << c.route;
    EXPECT_EQ(received(), Targets{c.sent}) << c.route;
  }
}

TEST_F(FirmwareAutoUpdateTest, TheSwitchReportsAMissingInternetConnectionAndFailsOnlyOnTheExchange) {
  // The switch judges the reply by its text. "503" anywhere means no internet connection, even
  // inside "5031"; "Error 500" fails the exchange; other text such as "update refused" counts as
  // done and is handed back in "data".
  struct Case {
    const char* body;
    const char* reply;  // empty: the plain-text 500
  } cases[] = {
      {"Error 503: no route to the update service\n",
       R"({"status":false,"data":"Error 503: no route to the update service\n","error":"Internet Not available"})"},
      {"System.Firmware.AutoUpdate.Enable=On\ncode=5031\n",
       R"({"status":false,"data":"System.Firmware.AutoUpdate.Enable=On\ncode=5031\n","error":"Internet Not available"})"},
      {"update refused\n", R"({"status":true,"data":"update refused\n","error":"successfully updated"})"},
      {"Error 500: busy\n", ""},
  };
  for (const auto& c : cases) {
    camera.setFault("/kAPI/element.cgi", Fault{.body = c.body});
    // Tests the first character: an empty string begins with its terminating zero, which is false.
    if (*c.reply) {
      EXPECT_EQ(get("updateCloudUpgrade", "autoUpgradeEnable=On").body, c.reply) << c.body;
    } else {
      EXPECT_THROW(get("updateCloudUpgrade", "autoUpgradeEnable=On"), std::exception) << c.body;
    }
  }
  camera.setFault("/kAPI/element.cgi", Fault{.status = 403});
  // The same camera status leaves the two routes in different ways: the switch lets an exception
  // escape, the read answers with its own JSON error.
  EXPECT_THROW(get("updateCloudUpgrade", "autoUpgradeEnable=On"), std::exception);
  EXPECT_EQ(get("getFirmwareAutoUpgradeDetail").body, R"({"status":false,"error":"Failed to fetch data: 403"})");
}

TEST_F(FirmwareAutoUpdateTest, MissingParametersAndMissingRecords) {
  const std::string invalid = R"({"status":false,"error":"Invalid parameter"})";
  // The three calls lack the switch value, the address and the MAC in turn. getFirmwareDetail
  // words its error differently from the other two, and clients see that text.
  EXPECT_EQ(get("updateCloudUpgrade").body, invalid);
  EXPECT_EQ(call("GET", "/api/getFirmwareAutoUpgradeDetail?mac=" + std::string(kMac)).body, invalid);
  EXPECT_EQ(call("GET", "/api/getFirmwareDetail?ipaddress=" + address).body,
            R"({"status":false,"error":"Invalid data format: invalid parameter"})");
  EXPECT_EQ(camera.requestCount(), 0u);

  // With the record gone and the parameters complete, the calls get past the parameter check and
  // fail at the lookup.
  loop.onLoop(PreferenceHelper::deleteCameraAuthorization(kMac));
  EXPECT_THROW(get("updateCloudUpgrade", "autoUpgradeEnable=On"), std::exception);
  EXPECT_THROW(get("getFirmwareAutoUpgradeDetail"), std::exception);
  // Unlike the two routes above, this one turns the absent record into a JSON answer.
  EXPECT_EQ(get("getFirmwareDetail").body,
            R"({"status":false,"error":"Invalid data format: camera Authorization is empty"})");
  EXPECT_EQ(camera.requestCount(), 0u);
}

TEST_F(FirmwareAutoUpdateTest, TheDetailJoinsTheCamerasKeysTheToolsStateAndItsSchedule) {
  // No schedule: two reads, the tool-managed keys between the settings and the version.
  Reply plain = get("getFirmwareDetail", "checkUpdate=yes");
  EXPECT_EQ(plain.status, 200u);
  // The null schedule of the tool comes out as "" in its own place among the tool's keys, not at
  // the end.
  EXPECT_EQ(plain.body,
            R"({"status":true,"System.Firmware.AutoUpdate.CurrentStatus":"Idle","System.Firmware.AutoUpdate.Enable":"On",)"
            R"("System.Firmware.AutoUpdate.WeeklyCheck.Enable":"Off","pgc":"3","canUpdate":true,)"
            R"("scheduledUpdateDateTime":"","autoUpdate":null,"System.Version.Firmware":"8.3.2.1.0"})");
  // The hook receives the version the camera has just reported, so the version must be read before
  // the tool is asked, although it comes last in the reply.
  EXPECT_EQ(asked, std::string(kMac) + " 8.3.2.1.0 yes");
  EXPECT_EQ(received().size(), 2u);

  // A future schedule of the tool is sent to the camera again and reported in its place.
  managed["scheduledUpdateDateTime"] = kFuture;
  camera.clearRequests();
  Json detail = Json::parse(get("getFirmwareDetail").body);
  EXPECT_EQ(detail["scheduledUpdateDateTime"], kFuture);
  EXPECT_EQ(asked, std::string(kMac) + " 8.3.2.1.0 -");
  // An ASSERT, because the next line indexes the third entry and would read past the end of a
  // shorter list.
  ASSERT_EQ(received().size(), 3u);
  EXPECT_EQ(received()[2], kScheduleSent);

  // A past one is reported but not sent.
  managed["scheduledUpdateDateTime"] = "2020-01-01/00:00";
  camera.clearRequests();
  // The past time is still shown to the user, but the two reads are all the camera gets.
  EXPECT_EQ(Json::parse(get("getFirmwareDetail").body)["scheduledUpdateDateTime"], "2020-01-01/00:00");
  EXPECT_EQ(received().size(), 2u);

  // A failed tool-managed half: "error", and the empty schedule last.
  managed = Json{{"error", "Current firmware version is not valid format"}};
  // This `managed` has no schedule key at all. The empty one is therefore appended after the
  // version, where the earlier null was replaced in place. The route still answers 200, since the
  // camera's half is valid.
  Reply failed = get("getFirmwareDetail");
  EXPECT_EQ(failed.status, 200u);
  EXPECT_TRUE(failed.body.ends_with(
      R"("error":"Current firmware version is not valid format","System.Version.Firmware":"8.3.2.1.0","scheduledUpdateDateTime":""})"))
      << failed.body;
}

TEST_F(FirmwareAutoUpdateTest, AFailedCameraReadFailsTheDetail) {
  // Two kinds of failure follow: an HTTP status, which is named in the error, and an error line in
  // the body, which becomes "Invalid data".
  camera.setFault("/kAPI/element.cgi", Fault{.status = 500});
  EXPECT_EQ(get("getFirmwareDetail").body, R"({"status":false,"error":"Invalid data format: Failed to fetch data: 500"})");
  camera.setFault("/kAPI/element.cgi", Fault{.body = "Error 400: bad group\n"});
  EXPECT_EQ(get("getFirmwareDetail").body, R"({"status":false,"error":"Invalid data format: Invalid data"})");
  // The camera is read first, so a failed read means that the tool-managed half was not asked.
  EXPECT_TRUE(asked.empty());
}

TEST_F(FirmwareAutoUpdateTest, ACameraThatLacksSomeSettingsStillGivesItsDetail) {
  // No automatic application of upgrades, no schedule and no weekly check time on this camera: it
  // answers those groups with error lines.
  camera.reportMissingGroups(true);
  Reply detail = get("getFirmwareDetail");
  EXPECT_EQ(detail.status, 200u);
  // Error lines for single groups are dropped as long as others bring settings; a body that is
  // nothing but an error fails instead. In this mode the keys follow the order of the requested
  // groups, so WeeklyCheck.Enable comes before CurrentStatus.
  EXPECT_EQ(detail.body,
            R"({"status":true,"System.Firmware.AutoUpdate.WeeklyCheck.Enable":"Off","System.Firmware.AutoUpdate.CurrentStatus":"Idle",)"
            R"("System.Firmware.AutoUpdate.Enable":"On","pgc":"3","canUpdate":true,"scheduledUpdateDateTime":"","autoUpdate":null,)"
            R"("System.Version.Firmware":"8.3.2.1.0"})");
  EXPECT_EQ(get("getFirmwareAutoUpgradeDetail").body,
            R"({"status":true,"System.Version.Firmware":"8.3.2.1.0","System.Firmware.AutoUpdate.WeeklyCheck.Enable":"Off",)"
            R"("System.Firmware.AutoUpdate.CurrentStatus":"Idle","System.Firmware.AutoUpdate.Enable":"On"})");
}

TEST_F(FirmwareAutoUpdateTest, TheCamerasOwnScheduleTakesOnlyAFutureTimeOfTheRightShape) {
  // The result as "error: <text>" or the pairs' "k=v" lines.
  auto schedule = [this](std::optional<std::string> when, std::string mac = kMac) {
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame across each suspension and do not hang on the caller's variables.
    auto run = [](std::string ip, std::string mac, std::optional<std::string> when) -> Task<std::string> {
      // The function is called directly and not through a route, to reach the cases in which no
      // time is given at all.
      Result<OrderedPairs> r = co_await FirmwareAutoUpdate::updateScheduledUpdate(std::move(ip), std::move(mac), std::move(when));
      if (r.isError()) co_return "error: " + r.error();
      std::string out;
      for (const auto& [k, v] : r.value()) out += k + "=" + v + "\n";
      co_return out;
    };
    return loop.onLoop(run(address, std::move(mac), std::move(when)));
  };
  // After the absent and the empty value come a past time, 30 February, a blank instead of the
  // slash, a month and day of one digit, hour 24 and a trailing character. The day must exist in
  // the calendar; matching the pattern is not enough.
  for (std::optional<std::string> when : std::initializer_list<std::optional<std::string>>{
           std::nullopt, "", "2020-01-01/00:00", "2099-02-30/10:00", "2099-03-01 23:30", "2099-3-1/23:30",
           "2099-03-01/24:00", "2099-03-01/23:30x"}) {
    EXPECT_EQ(schedule(when), "error: Invalid parameter") << when.value_or("(none)");
  }
  EXPECT_EQ(schedule(kFuture, "00:00:00:00:00:01"), "error: Invalid parameter");  // no record
  // The time and the record are both checked before the camera is contacted.
  EXPECT_EQ(camera.requestCount(), 0u);

  // The pairs hold the plain value, while the request below carries the encoded one.
  EXPECT_EQ(schedule(kFuture), "System.Firmware.AutoUpdate.ScheduleUpdate.Enable=On\n"
                               "System.Firmware.AutoUpdate.ScheduleUpdate.Time=2099-03-01/23:30\n");
  EXPECT_EQ(received(), Targets{kScheduleSent});
}

}  // namespace
}  // namespace cvm::test
