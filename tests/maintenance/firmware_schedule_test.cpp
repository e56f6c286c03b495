// Scheduled firmware updates against the fake camera and the fake download server: scheduling,
// firing, replacing, cancelling, the update types, and the schedules armed again at start-up. The
// wall clock is moved so that a schedule falls due a moment after it is made.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include "maintenance/camera_upload.hpp"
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

// Holds the fake camera's replies while shut; used on the loop only.
struct ReplyGate {
  std::shared_ptr<asio::steady_timer> shut;
  Task<void> pass() {
    if (!shut) co_return;
    const std::shared_ptr<asio::steady_timer> held = shut;
    boost::system::error_code ec;
    co_await held->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void close() { shut = std::make_shared<asio::steady_timer>(loop().get_executor(), asio::steady_timer::time_point::max()); }
  void open() {
    if (shut) shut->cancel();
    shut.reset();
  }
};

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
    openGate();  // a test that stopped early leaves no reply held
    loop.onLoop([]() -> Task<void> {
      FirmwareUpgrade::stopAllScheduledUpdates();
      FirmwareUpgrade::setLongestScheduleWait(std::chrono::milliseconds(0));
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
    for (int i = 0; i < 4000 && !armed(mac); ++i) std::this_thread::sleep_for(5ms);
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
  // The times of the camera's own schedules sent to it, in order.
  std::vector<std::string> schedulesSent() const {
    const std::string key = "System.Firmware.AutoUpdate.ScheduleUpdate.Time=";
    std::vector<std::string> out;
    for (const auto& request : sent("/kAPI/element.cgi?action=update")) {
      const auto at = request.find(key);
      if (at == std::string::npos) continue;
      std::string time = request.substr(at + key.size());  // 2031-05-04%2F10%3A00
      time.replace(time.find("%2F"), 3, "/");
      time.replace(time.find("%3A"), 3, ":");
      out.push_back(time);
    }
    return out;
  }

  // The statuses of the notices sent so far.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& text : channel->snapshot()) out.push_back(Json::parse(text).value("status", ""));
    return out;
  }

  // The gate shut or opened on the loop; opened again at the fixture's end.
  void closeGate() {
    loop.onLoop([](ReplyGate* g) -> Task<void> {
      g->close();
      co_return;
    }(gate.get()));
  }
  void openGate() {
    loop.onLoop([](ReplyGate* g) -> Task<void> {
      g->open();
      co_return;
    }(gate.get()));
  }
  // Polls until `done` holds, for `limit` at most.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto waited = 0ms; waited < limit && !done(); waited += 5ms) std::this_thread::sleep_for(5ms);
    return done();
  }
  // A manual firmware upload through /api/upload, running on while the test goes on.
  std::shared_future<Reply> startUpload() {
    Request r;
    r.method = "POST";
    r.setTarget("/api/upload?" + cameraQuery());
    r.headers.add("Content-Type", "multipart/form-data; boundary=B0");
    r.body = multipartFileBody("B0", "file", std::string("fw.tar"), kScheduledImage);
    pending.push_back(std::async(std::launch::async, [this, r] {
                        return loop.onLoop([](const RouteTable& t, Request r) -> Task<Reply> { co_return co_await t.dispatch(r); }(table, r));
                      }).share());
    return pending.back();
  }

  std::vector<std::chrono::milliseconds> waits;
  std::optional<std::string> versionAfterWait;
  std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();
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
      {"camera reports no update state",
       [&] {
         otherTime();
         camera.erase("System.Firmware.AutoUpdate.CurrentStatus");
       },
       "8.3.2.1.2", 200, R"({"status":true,"firmwareDownloadStatus":"OK\n"})", 1, {"progress", "installing", "completed"},
       false},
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
      // Later than the clock can count: refused, not taken for a time long past or a time soon.
      {"scheduledUpdate", cameraQuery() + "&dateTime=2611-07-09/05:05", 500,
       R"x({"status":false,"error":"Invalid data format: Date too far ahead: \"2611-07-09/05:05\" (a schedule can wait until April 2262 at the latest)"})x"},
      {"scheduledUpdate", cameraQuery() + "&dateTime=9999-12-31/23:59", 500,
       R"x({"status":false,"error":"Invalid data format: Date too far ahead: \"9999-12-31/23:59\" (a schedule can wait until April 2262 at the latest)"})x"},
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

// A wait longer than a slice is checked against the wall clock after each slice (here 5 ms instead of
// 10 minutes): it goes on while the clock is before the time, however far the time, and ends once the
// clock reaches it.
TEST_F(FirmwareSchedule, AWaitEndsOnlyWhenTheClockReachesTheTime) {
  loop.onLoop([]() -> Task<void> {
    FirmwareUpgrade::setLongestScheduleWait(std::chrono::milliseconds(5));
    co_return;
  }());
  struct Clock {
    std::atomic<std::int64_t> offsetNs{0};
    std::atomic<int> reads{0};
  };
  auto clock = std::make_shared<Clock>();
  wall_clock::setSource([clock] {
    ++clock->reads;
    return WallClock::now() + std::chrono::nanoseconds(clock->offsetNs.load());
  });
  const auto setBefore = [&](std::chrono::nanoseconds before) {
    clock->offsetNs = (*parseScheduleTime(kWhen) - before - WallClock::now()).count();
  };
  // Some more slices have ended, each with a look at the clock.
  const auto slicesPass = [&] {
    const int from = clock->reads;
    for (int i = 0; i < 4000 && clock->reads < from + 3; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(clock->reads, from + 3);
  };

  setBefore(1h);
  auto far = start("scheduledUpdate", cameraQuery() + "&dateTime=2262-04-10/00:00");
  waitArmed();
  slicesPass();
  EXPECT_NE(far.wait_for(0s), std::future_status::ready);

  auto near = start("scheduledUpdate", cameraQuery() + "&dateTime=" + kWhen);
  EXPECT_EQ(far.get().body, R"({"status":false,"error":"Scheduled update replaced by a later schedule"})");
  waitArmed();
  for (auto before : {std::chrono::nanoseconds(1h), std::chrono::nanoseconds(1s)}) {
    setBefore(before);
    slicesPass();
    EXPECT_NE(near.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(armed());
  }
  setBefore(0s);
  ASSERT_EQ(near.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(near.get().body, R"({"Status":true,"message":"Success"})");  // the camera holds the same schedule
}

// Schedules made one after another, 50 ms apart, while the camera is slow to take the first: the last
// one made is the one armed, stored and held by the camera, and the requests it replaced are answered.
TEST_F(FirmwareSchedule, OfSchedulesMadeInARowTheLastIsArmed) {
  clockBefore(kWhen, 1h);
  auto first = std::make_shared<std::atomic<bool>>(true);
  camera.route(
      "/kAPI/element.cgi",
      [this, first](const Request& r) -> Task<Reply> {
        if (first->exchange(false)) {
          asio::steady_timer slow(co_await asio::this_coro::executor, 500ms);
          co_await slow.async_wait(asio::use_awaitable);
        }
        std::string body;
        for (const std::string key : {"System.Firmware.AutoUpdate.ScheduleUpdate.Enable", "System.Firmware.AutoUpdate.ScheduleUpdate.Time"})
          if (const auto value = r.param(key)) {
            camera.set(key, *value);
            body += key + "=" + *value + "\n";
          }
        co_return Reply::text(200, body, "text/plain");
      },
      true);
  std::vector<std::string> times;
  std::vector<std::shared_future<Reply>> made;
  for (int i = 0; i < 10; ++i) {
    times.push_back("2031-05-04/10:0" + std::to_string(i));
    made.push_back(start("scheduledUpdate", cameraQuery() + "&dateTime=" + times.back()));
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(made[i].wait_for(10s), std::future_status::ready) << times[i];
    EXPECT_EQ(made[i].get().body, R"({"status":false,"error":"Scheduled update replaced by a later schedule"})") << times[i];
  }
  waitArmed();
  EXPECT_NE(made[9].wait_for(0s), std::future_status::ready);
  EXPECT_EQ(record(kScheduleMac)->scheduledUpdateDateTime, times[9]);
  EXPECT_EQ(camera.value("System.Firmware.AutoUpdate.ScheduleUpdate.Time"), times[9]);
  // One at a time, in the order made; a schedule replaced before its turn is not sent at all.
  const auto sentTimes = schedulesSent();
  ASSERT_FALSE(sentTimes.empty());
  EXPECT_EQ(sentTimes.back(), times[9]);
  EXPECT_TRUE(std::is_sorted(sentTimes.begin(), sentTimes.end()));
}

TEST_F(FirmwareSchedule, UpdateNowInstallsAtOnce) {
  versionAfterWait = "8.3.2.1.2";
  Reply r = get("installFirmwareType", cameraQuery() + "&pgc=3&type=updateNow");
  EXPECT_EQ(r.body, R"({"status":true,"firmwareDownloadStatus":"OK\n"})");
  EXPECT_EQ(sent("/kAPI/element.cgi?action=update"), std::vector<std::string>{kOwnScheduleOff});
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(record(kScheduleMac)->firmwareType, std::nullopt);  // the finished installation cleared it
}

// A schedule made in this run before the start-up job reads the records (within its first 10 s) is
// left to its own timer: its request stays open and the camera is sent that schedule once. Schedules
// stored before the start are armed as usual.
TEST_F(FirmwareSchedule, TheStartUpJobLeavesASchedulePlacedInThisRunAlone) {
  clockBefore(kWhen, 1h);
  const std::string stored = "02:00:00:00:77:21";
  const std::string storedTime = "2031-05-04/10:30";
  storeRecord(stored, address);
  record(stored)->firmwareType = "scheduled";
  record(stored)->scheduledUpdateDateTime = storedTime;

  auto made = start("scheduledUpdate", cameraQuery() + "&dateTime=" + kWhen);
  waitArmed();
  loop.onLoop(FirmwareUpgrade::startScheduledFirmwareUpdate());
  waitArmed(stored);
  EXPECT_NE(made.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(armed());
  EXPECT_EQ(schedulesSent(), (std::vector<std::string>{kWhen, storedTime}));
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

// One image at a time per camera: while an image is on its way to the camera (the camera holds the
// reply to it), every route that would send another is refused with the same text and sends nothing.
TEST_F(FirmwareSchedule, NoSecondImageGoesToACameraThatIsBeingSentOne) {
  registerFirmwareDownloadRoutes(table);
  const std::string pgcQuery = cameraQuery() + "&pgc=3";
  ASSERT_EQ(get("downloadFirmwareFile", pgcQuery).body, R"({"status":true,"firmwareDownloadStatus":"downloaded"})");
  auto images = std::make_shared<std::atomic<int>>(0);
  camera.route(
      "/kAPI/firmwareupgrade.cgi",
      [images, gate = gate](const Request&) -> Task<Reply> {
        if (images->fetch_add(1) == 0) co_await gate->pass();  // the first image of a row waits
        co_return Reply::text(200, "OK\n", "text/plain");
      },
      true);
  const auto fireSchedule = [&] {
    clockBefore(kWhen, 2s);
    auto fired = start("scheduledUpdate", cameraQuery() + "&dateTime=" + kWhen);
    waitArmed();
    // The camera holds another time, so it does not update itself: the timer installs.
    camera.set("System.Firmware.AutoUpdate.ScheduleUpdate.Time", "2031-06-01/00:00");
    EXPECT_EQ(fired.wait_for(10s), std::future_status::ready);
    return fired.get();
  };
  struct Row {
    const char* name;
    bool installationFirst;  // the image on its way is an installation's (else a manual upload's)
    std::function<Reply()> second;
  };
  const Row rows[] = {
      {"installation", false, [&] { return get("installFirmware", pgcQuery); }},
      {"download and installation", false, [&] { return get("downloadAndInstall", pgcQuery); }},
      {"update now", false, [&] { return get("installFirmwareType", pgcQuery + "&type=updateNow"); }},
      {"scheduled update", false, fireSchedule},
      {"installation while one runs", true, [&] { return get("installFirmware", pgcQuery); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    camera.set("System.Version.Firmware", "8.3.2.1.0");
    versionAfterWait = "8.3.2.1.2";
    images->store(0);
    closeGate();
    std::shared_future<Reply> first = row.installationFirst ? start("installFirmware", pgcQuery) : startUpload();
    ASSERT_TRUE(eventually([&] { return images->load() == 1; }));

    const Reply refused = row.second();
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, R"({"status":false,"error":"Invalid data format: A firmware upload to this camera is still running"})");
    openGate();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get().body, R"({"status":true,"firmwareDownloadStatus":"OK\n"})");
    EXPECT_EQ(images->load(), 1);
  }
}

// Turning the camera's own schedule off waits for a schedule still on its way to that camera: the
// camera is sent the schedule, answers it, then is sent the Off, and ends Off.
TEST_F(FirmwareSchedule, TheOffFollowsAScheduleOnItsWayToTheCamera) {
  auto events = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  const auto seen = [events] {
    std::lock_guard lock(events->first);
    return events->second;
  };
  const std::string enableKey = "System.Firmware.AutoUpdate.ScheduleUpdate.Enable";
  camera.route(
      "/kAPI/element.cgi",
      [this, events, enableKey, gate = gate](const Request& r) -> Task<Reply> {
        const std::optional<std::string> enable = r.param(enableKey);
        const auto note = [&](const std::string& what) {
          std::lock_guard lock(events->first);
          events->second.push_back(what + " " + enable.value_or("read"));
        };
        note("received");
        if (enable == "On") co_await gate->pass();
        std::string body;
        for (const std::string& key : {enableKey, std::string("System.Firmware.AutoUpdate.ScheduleUpdate.Time")})
          if (const auto value = r.param(key)) {
            camera.set(key, *value);
            body += key + "=" + *value + "\n";
          }
        note("answered");
        co_return Reply::text(200, body, "text/plain");
      },
      true);
  struct Row {
    const char* name;
    std::string path, query, scheduleAnswer;
  };
  const Row rows[] = {
      {"cancel", "cancelFirmwareScheduleUpdate", cameraQuery(), R"({"status":false,"error":"Scheduled update cancelled"})"},
      {"another update type", "installFirmwareType", cameraQuery() + "&pgc=3&type=skipVersion",
       R"({"status":false,"error":"Scheduled update replaced by another update type"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    camera.set(enableKey, "Off");
    {
      std::lock_guard lock(events->first);
      events->second.clear();
    }
    closeGate();
    clockBefore(kWhen, 1h);
    auto scheduled = start("scheduledUpdate", cameraQuery() + "&dateTime=" + kWhen);
    ASSERT_TRUE(eventually([&] { return !seen().empty(); }));
    auto off = start(row.path, row.query);
    // Give an Off sent at once the time to arrive (it must not), then let the schedule's answer go.
    eventually([&] { return seen().size() > 1; }, 1s);
    EXPECT_EQ(seen(), std::vector<std::string>{"received On"});
    openGate();
    ASSERT_EQ(off.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(scheduled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(scheduled.get().body, row.scheduleAnswer);
    const std::vector<std::string> order = {"received On", "answered On", "received Off", "answered Off"};
    const std::vector<std::string> got = seen();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + std::min(got.size(), order.size())), order);
    EXPECT_EQ(camera.value(enableKey), "Off");
    EXPECT_FALSE(armed());
  }
}

// A schedule armed again at start-up that a user then replaces or cancels ended as asked: the console
// says so as information, not as an error.
TEST_F(FirmwareSchedule, AReArmedScheduleReplacedOrCancelledIsNoError) {
  const std::string later = "2031-05-04/10:30";
  struct Row {
    const char* name;
    std::function<void()> act;
    std::string line;
  };
  const Row rows[] = {
      {"replaced",
       [&] {
         start("scheduledUpdate", cameraQuery() + "&dateTime=" + later);
         EXPECT_TRUE(eventually([&] { return record(kScheduleMac)->scheduledUpdateDateTime == later && armed(); }));
       },
       "[info] Scheduled firmware update of " + std::string(kScheduleMac) + " at " + kWhen +
           ": Scheduled update replaced by a later schedule\n"},
      {"cancelled", [&] { EXPECT_EQ(get("cancelFirmwareScheduleUpdate", cameraQuery()).body, R"({"status":true})"); },
       "[info] Scheduled firmware update of " + std::string(kScheduleMac) + " at " + kWhen +
           ": Scheduled update cancelled\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clockBefore(kWhen, 1h);
    record(kScheduleMac)->firmwareType = "scheduled";
    record(kScheduleMac)->scheduledUpdateDateTime = kWhen;
    loop.onLoop(FirmwareUpgrade::startScheduledFirmwareUpdate());
    ASSERT_TRUE(eventually([&] { return armed(); }));
    console::setQuiet(false);
    testing::internal::CaptureStderr();
    row.act();
    loop.onLoop([]() -> Task<void> { co_return; }());  // the stopped schedule's own steps have run
    const std::string printed = testing::internal::GetCapturedStderr();
    console::setQuiet(true);
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    EXPECT_EQ(printed.find("[error]"), std::string::npos) << printed;
    loop.onLoop([]() -> Task<void> {
      FirmwareUpgrade::stopAllScheduledUpdates();
      co_return;
    }());
  }
}

}  // namespace
}  // namespace cvm::test
