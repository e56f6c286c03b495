// Scheduled firmware updates against the fake camera and the fake download server: scheduling,
// firing, replacing, cancelling, the update types, and the schedules armed again at start-up. The
// wall clock is moved so that a schedule falls due a moment after it is made.
#include <future>

#include "maintenance/firmware_auto_update.hpp"
#include "maintenance/firmware_fixture.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;
using WallClock = wall_clock::Clock;

constexpr const char* kScheduleMac = "02:00:00:00:77:01";
constexpr const char* kWhen = "2031-05-04/10:00";
const std::string kScheduledImage = "FWIMG release 2.1.2";
const std::string kOwnScheduleOff =
    "GET /kAPI/element.cgi?action=update&System.Firmware.AutoUpdate.ScheduleUpdate.Enable=Off&ImageSourceId=1";

class FirmwareSchedule : public FirmwareCameraTest {
 protected:
  FirmwareSchedule() : FirmwareCameraTest(kScheduleMac) {
    registerFirmwareScheduleRoutes(table);
    camera.set("System.Firmware.AutoUpdate.CurrentStatus", "Idle");
    camera.set("System.Firmware.AutoUpdate.ScheduleUpdate.Enable", "Off");
    camera.set("System.Firmware.AutoUpdate.ScheduleUpdate.Time", "");
    server.put("/images/fw-2.1.2.tar", kScheduledImage);
    publish("3", firmwareEntry(server.base(), "7.2.1.2", "fw-2.1.2.tar", std::int64_t(kScheduledImage.size())));
    manifest("3", true);
    // The installation's wait passes at once; the camera then runs what `versionAfterWait` says.
    setSleepFunction([this](std::chrono::milliseconds d) -> Task<void> {
      waits.push_back(d);
      if (d == 300s && versionAfterWait) camera.set("System.Version.Firmware", *versionAfterWait);
      co_return;
    });
  }
  ~FirmwareSchedule() override {
    loop.onLoop([]() -> Task<void> {
      FirmwareUpgrade::stopAllScheduledUpdates();
      co_return;
    }());
    setSleepFunction({});
    wall_clock::setSource(nullptr);
  }

  // The wall clock from now on reads `ahead` before the time.
  void clockBefore(const std::string& time, std::chrono::milliseconds ahead) {
    const auto offset = *parseScheduleTime(time) - ahead - WallClock::now();
    wall_clock::setSource([offset] { return WallClock::now() + offset; });
  }
  // The request runs on while the test goes on. The fixture keeps a copy, so that a test that stops
  // early does not wait for a request that only the fixture's end answers.
  std::shared_future<Reply> start(const std::string& path, const std::string& query) {
    pending.push_back(std::async(std::launch::async, [this, path, query] { return get(path, query); }).share());
    return pending.back();
  }
  std::string cameraQuery(const std::string& mac = kScheduleMac) const { return "ipaddress=" + address + "&mac=" + mac; }
  bool armed(const std::string& mac = kScheduleMac) {
    return loop.onLoop([](std::string m) -> Task<bool> { co_return FirmwareUpgrade::hasScheduledUpdate(m); }(mac));
  }
  void waitArmed(const std::string& mac = kScheduleMac) {
    for (int i = 0; i < 400 && !armed(mac); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(armed(mac)) << mac;
  }
  // The requests with a login (each follows a challenged one without).
  std::vector<std::string> sent(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& r : camera.requests())
      if (r.target.starts_with(prefix) && r.headers.has("Authorization")) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::size_t uploads() const { return sent("/kAPI/firmwareupgrade.cgi").size(); }

  // The statuses of the notices sent so far.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& text : channel->snapshot()) out.push_back(Json::parse(text).value("status", ""));
    return out;
  }

  std::vector<std::chrono::milliseconds> waits;
  std::optional<std::string> versionAfterWait;
  std::vector<std::shared_future<Reply>> pending;
};

// What the timer does at the scheduled time, by the camera's state then.
TEST_F(FirmwareSchedule, TheTimerInstallsOnlyANewerVersionOnAnIdleCamera) {
  struct Case {
    const char* name;
    std::function<void()> atFire;  // the camera as it is when the timer fires
    std::optional<std::string> versionAfterWait;
    unsigned status;
    std::string body;  // the whole body, or the start of the error text
    std::size_t uploads;
    std::vector<std::string> notices;
    bool scheduleKept;
  };
  const auto otherTime = [&] { camera.set("System.Firmware.AutoUpdate.ScheduleUpdate.Time", "2031-06-01/00:00"); };
  const std::vector<Case> cases = {
      {"camera holds the same schedule", [] {}, std::nullopt, 200, R"({"Status":true,"message":"Success"})", 0,
       {"progress"}, false},
      {"installed and confirmed", otherTime, "8.3.2.1.2", 200, R"({"status":true,"firmwareDownloadStatus":"OK\n"})", 1,
       {"progress", "installing", "completed"}, false},
      {"installed, old version after the wait", otherTime, std::nullopt, 500,
       "Invalid data format: the camera reports firmware 8.3.2.1.0 after the installation, not 2.1.2", 1,
       {"progress", "installing", "failed"}, false},
      {"camera busy", [&] { camera.set("System.Firmware.AutoUpdate.CurrentStatus", "Downloading"); }, std::nullopt, 500,
       "Invalid data format: the camera is busy (Downloading)", 0, {"progress", "failed"}, false},
      {"nothing newer", [&] { otherTime(); camera.set("System.Version.Firmware", "8.3.2.1.2"); }, std::nullopt, 200,
       R"({"Status":true,"message":"Firmware is up to date"})", 0, {"progress"}, false},
      {"camera unreachable", [&] { camera.setFault("/kAPI/element.cgi", Fault{.status = 503}); }, std::nullopt, 500,
       "Invalid data format: the camera's firmware detail could not be read", 0, {"failed"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera.clearFaults();
    camera.set("System.Version.Firmware", "8.3.2.1.0");
    camera.set("System.Firmware.AutoUpdate.CurrentStatus", "Idle");
    camera.clearRequests();
    channel->clear();
    versionAfterWait = c.versionAfterWait;
    clockBefore(kWhen, 2s);  // time enough to schedule on a loaded machine

    auto pending = start("scheduledUpdate", cameraQuery() + "&dateTime=" + kWhen);
    waitArmed();
    EXPECT_EQ(record(kScheduleMac)->firmwareType, "scheduled");
    EXPECT_EQ(record(kScheduleMac)->scheduledUpdateDateTime, kWhen);
    EXPECT_EQ(camera.value("System.Firmware.AutoUpdate.ScheduleUpdate.Time"), kWhen);  // the camera's own schedule
    c.atFire();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    Reply r = pending.get();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) EXPECT_EQ(r.body, c.body);
    else EXPECT_TRUE(Json::parse(r.body)["error"].get<std::string>().starts_with(c.body)) << r.body;
    EXPECT_EQ(uploads(), c.uploads);
    EXPECT_EQ(statuses(), c.notices);
    EXPECT_EQ(record(kScheduleMac)->firmwareType == "scheduled", c.scheduleKept);
    EXPECT_EQ(record(kScheduleMac)->scheduledUpdateDateTime.has_value(), c.scheduleKept);
    EXPECT_FALSE(armed());
    record(kScheduleMac)->firmwareType.reset();
    record(kScheduleMac)->scheduledUpdateDateTime.reset();
  }
}

TEST_F(FirmwareSchedule, ALaterScheduleACancelOrAnotherTypeAnswersTheWaitingRequest) {
  clockBefore(kWhen, 1h);
  auto first = start("scheduledUpdate", cameraQuery() + "&dateTime=" + kWhen);
  waitArmed();
  auto second = start("scheduledUpdate", cameraQuery() + "&dateTime=2031-05-04/10:30");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().body, R"({"status":false,"error":"Scheduled update replaced by a later schedule"})");
  waitArmed();
  EXPECT_EQ(record(kScheduleMac)->scheduledUpdateDateTime, "2031-05-04/10:30");

  camera.clearRequests();
  EXPECT_EQ(get("cancelFirmwareScheduleUpdate", cameraQuery()).body, R"({"status":true})");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get().body, R"({"status":false,"error":"Scheduled update cancelled"})");
  EXPECT_FALSE(armed());
  EXPECT_EQ(record(kScheduleMac)->firmwareType, std::nullopt);
  EXPECT_EQ(record(kScheduleMac)->scheduledUpdateDateTime, std::nullopt);
  EXPECT_EQ(sent("/kAPI/element.cgi"), std::vector<std::string>{kOwnScheduleOff});
  EXPECT_EQ(camera.value("System.Firmware.AutoUpdate.ScheduleUpdate.Enable"), "Off");

  // Choosing to skip the version replaces a schedule as well.
  auto third = start("scheduledUpdate", cameraQuery() + "&dateTime=" + kWhen);
  waitArmed();
  Reply skipped = get("installFirmwareType", cameraQuery() + "&pgc=3&type=skipVersion");
  EXPECT_EQ(skipped.status, 200u);
  EXPECT_EQ(third.get().body, R"({"status":false,"error":"Scheduled update replaced by another update type"})");
  EXPECT_EQ(record(kScheduleMac)->firmwareType, "skipVersion");
  EXPECT_EQ(record(kScheduleMac)->firmwareSkipVersion, "2.1.2");
}

TEST_F(FirmwareSchedule, ParametersPastTimesAndTypes) {
  clockBefore(kWhen, 1h);
  const std::string noRecord = "ipaddress=" + address + "&mac=02:00:00:00:77:99";
  struct Case {
    const char* route;
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"scheduledUpdate", cameraQuery(), 500, R"({"status":false,"error":"Invalid data format: Exception: [should not be null]"})"},
      {"scheduledUpdate", cameraQuery() + "&dateTime=", 500,
       R"({"status":false,"error":"Invalid data format: Exception: [should not be null]"})"},
      {"scheduledUpdate", cameraQuery() + "&dateTime=2031-02-30/10:00", 500,
       R"x({"status":false,"error":"Invalid data format: Unparseable date: \"2031-02-30/10:00\" (expected yyyy-MM-dd/HH:mm)"})x"},
      {"scheduledUpdate", "ipaddress=camera.example&mac=" + std::string(kScheduleMac) + "&dateTime=" + kWhen, 500,
       R"({"status":false,"error":"Invalid data format: Invalid parameter"})"},
      {"scheduledUpdate", noRecord + "&dateTime=" + kWhen, 500,
       R"({"status":false,"error":"Invalid data format: No camera settings found"})"},
      {"scheduledUpdate", cameraQuery() + "&dateTime=2020-01-01/00:00", 200, "succuess"},
      {"cancelFirmwareScheduleUpdate", "mac=" + std::string(kScheduleMac), 500,
       R"({"status":false,"error":"Invalid data format: Exception: [invalid param]"})"},
      {"cancelFirmwareScheduleUpdate", noRecord, 500,
       R"({"status":false,"error":"Invalid data format: No camera settings found"})"},
      {"installFirmwareType", cameraQuery() + "&pgc=&type=updateNow", 500,
       R"({"status":false,"error":"Invalid data format: Missing data"})"},
      {"installFirmwareType", cameraQuery() + "&pgc=3&type=notSelected", 500,
       R"({"status":false,"error":"Invalid data format: Invalid value for FirmwareType: notSelected"})"},
      {"installFirmwareType", cameraQuery() + "&pgc=3&type=scheduled", 200, "success"},
  };
  for (const auto& c : cases) {
    Reply r = get(c.route, c.query);
    EXPECT_EQ(r.status, c.status) << c.route << "?" << c.query;
    EXPECT_EQ(r.body, c.body) << c.route << "?" << c.query;
  }
  // The past time stored and sent nothing; "scheduled" as a type set no time.
  EXPECT_EQ(record(kScheduleMac)->firmwareType, "scheduled");
  EXPECT_EQ(record(kScheduleMac)->scheduledUpdateDateTime, std::nullopt);
  EXPECT_TRUE(sent("/kAPI/element.cgi?action=update").empty());
  EXPECT_FALSE(armed());
}

TEST_F(FirmwareSchedule, UpdateNowInstallsAtOnce) {
  versionAfterWait = "8.3.2.1.2";
  Reply r = get("installFirmwareType", cameraQuery() + "&pgc=3&type=updateNow");
  EXPECT_EQ(r.body, R"({"status":true,"firmwareDownloadStatus":"OK\n"})");
  EXPECT_EQ(sent("/kAPI/element.cgi?action=update"), std::vector<std::string>{kOwnScheduleOff});
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(record(kScheduleMac)->firmwareType, std::nullopt);  // the finished installation cleared it
}

// Start-up arms every future schedule at once; a time that passed while the program was off is
// reported and cleared, not run late; a time left beside another type is no schedule.
TEST_F(FirmwareSchedule, StartUpArmsFutureSchedulesAndReportsMissedOnes) {
  clockBefore(kWhen, 3s);
  struct Stored {
    std::string mac;
    std::optional<std::string> type, time;
    bool armed;
  };
  const std::vector<Stored> cameras = {
      {"02:00:00:00:77:11", "scheduled", kWhen, true},                  // falls due at once
      {"02:00:00:00:77:12", "scheduled", "2031-05-04/11:00", true},     // an hour later
      {"02:00:00:00:77:13", "scheduled", "2031-05-04/09:59", false},    // missed
      {"02:00:00:00:77:14", "skipVersion", "2031-05-04/11:00", false},  // a left-over time
      {"02:00:00:00:77:15", "scheduled", "tomorrow", false},
  };
  for (const auto& c : cameras) {
    storeRecord(c.mac, address);
    record(c.mac)->firmwareType = c.type;
    record(c.mac)->scheduledUpdateDateTime = c.time;
  }
  camera.set("System.Firmware.AutoUpdate.CurrentStatus", "Checking");
  loop.onLoop(FirmwareUpgrade::startScheduledFirmwareUpdate());
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{10s});
  waitArmed(cameras[0].mac);
  waitArmed(cameras[1].mac);  // both wait at the same time
  for (const auto& c : cameras) EXPECT_EQ(armed(c.mac), c.armed) << c.mac;

  const auto notices = channel->snapshot();
  ASSERT_FALSE(notices.empty());
  const Json missed = Json::parse(notices.front());
  EXPECT_EQ(missed["macAddress"], cameras[2].mac);
  EXPECT_EQ(missed["status"], "missed");
  EXPECT_EQ(missed["message"],
            "Scheduled firmware update at 2031-05-04/09:59 was missed: the program was not running at that time");
  EXPECT_EQ(record(cameras[2].mac)->scheduledUpdateDateTime, std::nullopt);
  EXPECT_EQ(record(cameras[2].mac)->firmwareType, std::nullopt);
  EXPECT_EQ(record(cameras[3].mac)->scheduledUpdateDateTime, "2031-05-04/11:00");

  // The first falls due (the camera is busy: nothing is installed, a failure notice); its record is cleared.
  for (int i = 0; i < 2000 && armed(cameras[0].mac); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(armed(cameras[0].mac));
  for (int i = 0; i < 2000 && record(cameras[0].mac)->firmwareType; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(record(cameras[0].mac)->scheduledUpdateDateTime, std::nullopt);
  EXPECT_TRUE(armed(cameras[1].mac));
  EXPECT_EQ(uploads(), 0u);
}

}  // namespace
}  // namespace cvm::test
