// Scheduled exports: due times from the local calendar (TZ set, clock injected), the stored tasks,
// creating and cancelling schedules, and an export run that writes the project file and tells the
// browser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/notices/websocket_manager.hpp"
#include "core/routes/route_table.hpp"
#include "core/settings/run_task.hpp"
#include "core/settings/settings_store.hpp"
#include "core/startup/app_main.hpp"
#include "projects/account_stores.hpp"
#include "projects/project_archive.hpp"
#include "projects/project_storage.hpp"
#include "projects/project_storage_routes.hpp"
#include "projects/projects_subsystem.hpp"
#include "projects/scheduled_export.hpp"
#include "projects/security_profile.hpp"
#include "projects/tool_auth.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"

namespace cvm::test {
namespace {

namespace fs = std::filesystem;
using Clock = export_clock::Clock;

// Local time in the zone the test sets.
class LocalZone {
 public:
  // Copies the old TZ value before overwriting it, because the pointer from getenv may not survive
  // the setenv. tzset makes the C library take up the new zone, so later mktime and localtime_r
  // calls in the whole process use it.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // No value means that TZ was not set before; the destructor then removes the variable instead of
  // setting it.
  std::optional<std::string> old_;
};

// mktime reads the fields in the zone in force, so a LocalZone must be alive first. struct tm
// counts years from 1900 and months from 0: December 2026 goes in as 126 and 11.
Clock::time_point local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // Leaves it to mktime to find out whether summer time holds on that date. With 0, 18:30 in July
  // would be read as winter time and come out an hour late.
  t.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&t));
}

// Ends with the zone's abbreviation, so the expected texts check the choice between CET and CEST
// as well as the time on the clock.
std::string text(Clock::time_point t) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  // The longest text here, such as "2027-03-28 10:00:00 CEST", needs 24 characters and a
  // terminator. strftime leaves the buffer's content undefined when the text does not fit.
  char out[40];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return out;
}

TEST(ExportDueTimes, FromTheCalendar) {
  LocalZone zone("Europe/Berlin");
  const auto half = std::chrono::milliseconds(500);
  struct Case {
    const char* what;
    ScheduleKind kind;
    ExportTask task;
    Clock::time_point after;
    std::string due;
  };
  // After name and password come month, day, hour and minute. The day of a weekly task is a
  // weekday, from Monday as 1 to Sunday as 7; otherwise it is a day of the month. The month is 0
  // where the kind has no use for it.
  const ExportTask wednesday{"f", "p", 0, 3, 14, 5};
  const ExportTask sunday{"f", "p", 0, 7, 10, 0};
  // A month without the day gets its last day instead: 28 February in 2027, 29 February in 2028.
  // The task itself keeps 31, so the run after 28 February falls on 31 March, not on the 28th.
  const ExportTask day31{"f", "p", 0, 31, 9, 0};
  // Yearly tasks move the other way: without a 29 February the run falls on 1 March, not on the
  // 28th. The task keeps its 29, so after 1 March 2031 it is due on 29 February 2032.
  const ExportTask leapDay{"f", "p", 2, 29, 8, 0};
  // A run due at exactly "after" does not count: from Sunday 21 March 10:00, the 10:00 task is due
  // on the 28th. That week has only 167 hours because of summer time, so adding seven times 24
  // hours would give 11:00; the day has to be advanced on the calendar.
  const Case cases[] = {
      {"created on a Wednesday at 14:05:30", ScheduleKind::weekly, wednesday, local(2026, 12, 16, 14, 5, 30) + half,
       "2026-12-23 14:05:00 CET"},
      {"restored on the Monday before", ScheduleKind::weekly, wednesday, local(2026, 12, 14, 9, 0), "2026-12-16 14:05:00 CET"},
      {"restored that Wednesday, still ahead", ScheduleKind::weekly, wednesday, local(2026, 12, 16, 14, 4, 59),
       "2026-12-16 14:05:00 CET"},
      {"restored that Wednesday at 14:06", ScheduleKind::weekly, wednesday, local(2026, 12, 16, 14, 6), "2026-12-23 14:05:00 CET"},
      {"across the change to summer time", ScheduleKind::weekly, sunday, local(2027, 3, 21, 10, 0), "2027-03-28 10:00:00 CEST"},
      {"across the change to winter time", ScheduleKind::weekly, sunday, local(2027, 10, 30, 12, 0), "2027-10-31 10:00:00 CET"},
      {"created on 31 January", ScheduleKind::monthly, day31, local(2027, 1, 31, 9, 0, 30), "2027-02-28 09:00:00 CET"},
      {"then the 31st again", ScheduleKind::monthly, day31, local(2027, 2, 28, 9, 0), "2027-03-31 09:00:00 CEST"},
      {"in a leap year", ScheduleKind::monthly, day31, local(2028, 1, 31, 9, 0, 30), "2028-02-29 09:00:00 CET"},
      {"the day still ahead this month", ScheduleKind::monthly, {"f", "p", 0, 20, 9, 0}, local(2027, 5, 10, 12, 0),
       "2027-05-20 09:00:00 CEST"},
      {"created on 15 December", ScheduleKind::monthly, {"f", "p", 0, 15, 12, 0}, local(2026, 12, 15, 12, 0, 30),
       "2027-01-15 12:00:00 CET"},
      {"created on 29 February", ScheduleKind::yearly, leapDay, local(2028, 2, 29, 8, 0, 30), "2029-03-01 08:00:00 CET"},
      {"29 February again in the next leap year", ScheduleKind::yearly, leapDay, local(2031, 3, 1, 8, 0),
       "2032-02-29 08:00:00 CET"},
      {"a yearly task later this year", ScheduleKind::yearly, {"f", "p", 7, 4, 18, 30}, local(2027, 1, 1, 0, 0),
       "2027-07-04 18:30:00 CEST"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(nextRun(c.kind, c.task, c.after)), c.due) << c.what;

  // 02:30 does not exist on the day summer time begins: the run comes after the change, that day.
  const auto skipped = nextRun(ScheduleKind::weekly, {"f", "p", 0, 7, 2, 30}, local(2027, 3, 27, 12, 0));
  // The first ten characters are the date. The time of day is left open, because mktime gives no
  // fixed answer for a time that the clock skips.
  EXPECT_EQ(text(skipped).substr(0, 10), "2027-03-28");
  // The clock jumps from 02:00 to 03:00, so a result of 03:00 or later passes. 01:30, the other
  // way to settle a missing 02:30, would fail here.
  EXPECT_GT(skipped, local(2027, 3, 28, 1, 59));
}

// Stands in for the browser's connection and reports open even after close(). Messages can arrive
// on the loop's thread while the test thread polls, hence the lock around the list.
struct RecordingChannel : http::WebSocketChannel {
  std::mutex m;
  std::vector<std::string> sent;
  void sendText(std::string text) override {
    std::lock_guard lock(m);
    sent.push_back(std::move(text));
  }
  bool isOpen() const override { return true; }
  void close() override {}
  // Returns a copy made under the lock, so the caller can count and index without holding it.
  std::vector<std::string> messages() {
    std::lock_guard lock(m);
    return sent;
  }
};

class ScheduledExportTest : public testing::Test {
 protected:
  TempHome home;
  LocalZone zone{"Europe/Berlin"};
  // Optional, so that the loop starts only after the stores are open and the routes registered,
  // and can be ended in the destructor before the stores close.
  std::optional<LoopThread> loopThread;
  RouteTable table;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();

  // Closes whatever stores an earlier test in this process left open, then opens them in this
  // test's home. runTask drives the opening because no loop thread exists yet.
  ScheduledExportTest() {
    closeProjectRecordStores();
    runTask(openProjectRecordStores());
    registerProjectStorageRoutes(table);
    loopThread.emplace();
    WebSocketManager::instance().initialize(channel);
  }
  // The order matters: timers are stopped on the loop, then the loop ends, and only then do the
  // clock source and the stores go. The other way round, an export still under way could meet a
  // closed store.
  ~ScheduledExportTest() override {
    loopThread->onLoop([]() -> Task<void> {
      ExportScheduler::stopAll();
      co_return;
    }());
    loopThread.reset();
    // The source is process-wide, and a shifted clock left in place would carry over into the next
    // test.
    export_clock::setSource(nullptr);
    closeProjectRecordStores();
  }

  // Dispatches straight to the route table, without a socket. A JSON text is sent as its bare
  // characters, so Json("not json") gives a body that does not parse; other values are serialised.
  // What a handler throws comes out of this call.
  Reply post(const std::string& target, const Json& body) {
    Request r;
    r.method = "POST";
    r.setTarget(target);
    r.body = body.is_string() ? body.get<std::string>() : body.dump();
    return loopThread->onLoop(table.dispatch(r));
  }
  // Looks on the loop, where the timers are started and stopped. Kind and name are coroutine
  // parameters, which are copied into the coroutine's frame; captures would live in the temporary
  // lambda instead.
  bool hasTimer(ScheduleKind kind, const std::string& name) {
    return loopThread->onLoop([](ScheduleKind k, std::string n) -> Task<bool> { co_return ExportScheduler::hasTimer(k, n); }(kind, name));
  }
  // The substitute text tells a removed key apart from one that still holds an empty list.
  static std::string stored(const char* key) { return SettingsStore::instance().read(key).value_or("<absent>"); }
};

TEST_F(ScheduledExportTest, CreatingAndCancellingSchedules) {
  // Wednesday 16 December 2026, 14:05:30.
  const auto offset = local(2026, 12, 16, 14, 5, 30) - Clock::now();
  // A fixed offset on the running clock, not a frozen time, lets time go on from 14:05:30. The
  // minute 14:05 is then already past, so the weekly run is a week away and no export fires during
  // the test.
  export_clock::setSource([offset] { return Clock::now() + offset; });

  Reply weekly = post("/api/scheduleExport", {{"fileName", "site"}, {"password", "pw"}, {"selectedScheduler", "weekly"}});
  EXPECT_EQ(weekly.status, 200u);
  EXPECT_EQ(weekly.body, "Weekly export scheduled successfully");
  // The setting is a JSON list of texts, each of them the JSON of one task, hence the escaped
  // quotes. Day, hour and minute come from the clock at creation: Wednesday 14:05:30 gives 3, 14
  // and 5, without the seconds.
  EXPECT_EQ(stored("weeklyTasks"),
            R"(["{\"fileName\":\"site\",\"password\":\"pw\",\"scheduledDay\":3,\"scheduledHour\":14,\"scheduledMinute\":5}"])");
  EXPECT_TRUE(hasTimer(ScheduleKind::weekly, "site"));

  EXPECT_EQ(post("/api/scheduleExport", {{"fileName", "site"}, {"password", "pw"}, {"selectedScheduler", "monthly"}}).body,
            "Monthly export scheduled successfully");
  EXPECT_EQ(post("/api/scheduleExport", {{"fileName", "other"}, {"password", "pw2"}, {"selectedScheduler", "yearly"}}).body,
            "Yearly export scheduled successfully");
  // Yearly tasks also store the month, counted from 1, so December is 12 and not the 11 of struct
  // tm.
  EXPECT_EQ(stored("yearlyTasks"),
            R"(["{\"fileName\":\"other\",\"password\":\"pw2\",\"scheduledMonth\":12,\"scheduledDay\":16,\"scheduledHour\":14,\"scheduledMinute\":5}"])");
  // The same kind and name again replaces the task and its timer.
  post("/api/scheduleExport", {{"fileName", "site"}, {"password", "new"}, {"selectedScheduler", "weekly"}});
  ASSERT_EQ(ExportScheduler::getTasks(ScheduleKind::weekly).size(), 1u);
  EXPECT_EQ(ExportScheduler::getTasks(ScheduleKind::weekly)[0].password, "new");

  // A nullptr answer means that only the status is checked. The "daily" request lacks name and
  // password and still gets the scheduler answer, so the kind is checked first. "backups/" has
  // nothing after its last slash, and 252 letters plus ".zip" make 256 bytes, one more than common
  // file systems allow in a name.
  const std::pair<Json, std::pair<unsigned, const char*>> refused[] = {
      {{{"fileName", "x"}, {"password", "p"}, {"selectedScheduler", "Weekly"}}, {400, "Unsupported scheduler type"}},
      {{{"selectedScheduler", "daily"}}, {400, "Unsupported scheduler type"}},
      {{{"fileName", "x"}, {"password", std::string(33, 'p')}, {"selectedScheduler", "weekly"}}, {400, nullptr}},
      {{{"fileName", "x"}, {"password", "p\xC3\xA4"}, {"selectedScheduler", "weekly"}}, {400, nullptr}},
      {{{"fileName", "backups/"}, {"password", "p"}, {"selectedScheduler", "weekly"}}, {400, nullptr}},
      {{{"fileName", std::string(252, 'n')}, {"password", "p"}, {"selectedScheduler", "weekly"}}, {400, nullptr}},
  };
  for (const auto& [body, answer] : refused) {
    const Reply reply = post("/api/scheduleExport", body);
    EXPECT_EQ(reply.status, answer.first) << body.dump();
    if (answer.second) {
      EXPECT_EQ(reply.body, answer.second);
    }
  }
  for (const Json& bad : {Json("not json"), Json{{"password", "p"}, {"selectedScheduler", "weekly"}},
                          Json{{"fileName", 1}, {"password", "p"}, {"selectedScheduler", "weekly"}}}) {
    EXPECT_ANY_THROW(post("/api/scheduleExport", bad)) << bad.dump();  // the route table's plain 500
  }
  // Refused requests leave neither a timer nor a stored task behind; the one task counted next is
  // "site" from above.
  EXPECT_FALSE(hasTimer(ScheduleKind::weekly, "x"));
  EXPECT_EQ(ExportScheduler::getTasks(ScheduleKind::weekly).size(), 1u);

  // Cancelling removes that name's schedules of every kind, and only those.
  EXPECT_EQ(post("/api/cancelSchedule", {{"fileName", "site"}}).body, "Previous export stopped successfully");
  EXPECT_FALSE(hasTimer(ScheduleKind::weekly, "site"));
  EXPECT_FALSE(hasTimer(ScheduleKind::monthly, "site"));
  EXPECT_TRUE(hasTimer(ScheduleKind::yearly, "other"));
  // When its last task goes, the key is removed rather than left holding an empty list.
  EXPECT_EQ(stored("weeklyTasks"), "<absent>");
  EXPECT_EQ(stored("monthlyTasks"), "<absent>");
  EXPECT_EQ(ExportScheduler::getTasks(ScheduleKind::yearly).size(), 1u);
  // Cancelling a name that has no schedule succeeds too, so a caller need not ask first.
  EXPECT_EQ(post("/api/cancelSchedule", {{"fileName", "nothing"}}).status, 200u);
  EXPECT_ANY_THROW(post("/api/cancelSchedule", {{"fileName", 3}}));
}

TEST_F(ScheduledExportTest, StartUpRestoresStoredTasksUpToTheFirstBadOne) {
  // Tasks are restored in list order: "a" gets its timer, day 32 of "b" is out of range and ends
  // the list, and "c" gets none although it is valid.
  SettingsStore::instance().writeNow(
      "monthlyTasks",
      Json::array({R"({"fileName":"a","password":"p","scheduledDay":31,"scheduledHour":0,"scheduledMinute":0})",
                   R"({"fileName":"b","password":"p","scheduledDay":32,"scheduledHour":0,"scheduledMinute":0})",
                   R"({"fileName":"c","password":"p","scheduledDay":1,"scheduledHour":0,"scheduledMinute":0})"})
          .dump());
  SettingsStore::instance().writeNow(
      "yearlyTasks",
      Json::array({R"({"fileName":"y","password":"p","scheduledMonth":2,"scheduledDay":29,"scheduledHour":0,"scheduledMinute":0})"})
          .dump());
  // A list that cannot be parsed stops only its own kind; the monthly and yearly timers are still
  // expected below.
  SettingsStore::instance().writeNow("weeklyTasks", "not a list");
  // Start-up restores every kind that has stored tasks.
  useSubsystems({projectsSubsystem()});
  loopThread->onLoop(initializeSchedulersFromPreferences());
  // Empties the list again, so that later tests do not start with the projects subsystem in it.
  useSubsystems({});
  EXPECT_TRUE(hasTimer(ScheduleKind::monthly, "a"));
  EXPECT_FALSE(hasTimer(ScheduleKind::monthly, "c"));
  EXPECT_TRUE(hasTimer(ScheduleKind::yearly, "y"));
}

// Elements of a stored list that are not texts are passed over at start-up; the tasks after them are
// restored.
TEST_F(ScheduledExportTest, StartUpPassesOverElementsThatAreNotTexts) {
  const std::string first = R"({"fileName":"w1","password":"p","scheduledDay":1,"scheduledHour":0,"scheduledMinute":0})";
  const std::string last = R"({"fileName":"w2","password":"p","scheduledDay":7,"scheduledHour":23,"scheduledMinute":59})";
  // Four of the six elements are not texts: a number, null, the task as an object and a list
  // around the task's text. Even the object, a valid task in itself, is passed over. The last text
  // stands behind them all, so its timer shows that the restoring went on.
  SettingsStore::instance().writeNow(
      "weeklyTasks", Json::array({first, 7, nullptr, Json::parse(first), Json::array({first}), last}).dump());
  useSubsystems({projectsSubsystem()});
  loopThread->onLoop(initializeSchedulersFromPreferences());
  useSubsystems({});
  EXPECT_TRUE(hasTimer(ScheduleKind::weekly, "w1"));
  EXPECT_TRUE(hasTimer(ScheduleKind::weekly, "w2"));
  EXPECT_EQ(ExportScheduler::getTasks(ScheduleKind::weekly).size(), 2u);
}

TEST_F(ScheduledExportTest, ARunWritesTheProjectFileAndTellsTheBrowser) {
  const auto downloads = home.path() / "Downloads";
  loopThread->onLoop([]() -> Task<void> {
    // Named before the waits (GCC 12 destroys temporaries inside a co_await twice).
    std::string name = "eve", password = "secret", role = "Viewer";
    co_await ToolAuthService::addUser(std::move(name), std::move(password), std::move(role));
    // The sixth field has no value, and the exported profile compared at the end has no key for
    // it.
    SecurityProfileRequest profile{"Site", "10.0.0.9", "Custom", "op", "camera-pw", std::nullopt, "https", "80", "443", "", ""};
    co_await SecurityProfileService::addUser(std::move(profile));
  }());
  // The device has a setting of its own, while the templates share one list. The export must tell
  // them apart: deviceDetails is checked below to hold just this entry.
  SettingsStore::instance().writeNow("00:11:22:33:44:55", R"({"ipAddress":"10.0.0.9"})");
  SettingsStore::instance().writeNow("bulkConfigData", Json::array({R"({"template":"T","description":"d"})"}).dump());

  // Without a Downloads folder the run fails, and says so.
  loopThread->onLoop(runScheduledExport("site", "pw"));
  EXPECT_FALSE(fs::exists(downloads / "site.zip"));
  // The failure arrives as a message to the browser; the run itself does not throw.
  ASSERT_EQ(channel->messages().size(), 1u);
  EXPECT_EQ(Json::parse(channel->messages()[0])["status"], "failed");

  // A task due 300 ms from now.
  fs::create_directories(downloads);
  // A task holds no seconds, so the due time must be a whole minute. At 10:00:20.4 this gives
  // 10:01:00 and an offset of 39.3 s, so the shifted clock starts at 10:00:59.7. The added second
  // keeps the offset positive.
  const auto due = std::chrono::ceil<std::chrono::minutes>(Clock::now() + std::chrono::seconds(1));
  const auto offset = due - std::chrono::milliseconds(300) - Clock::now();
  export_clock::setSource([offset] { return Clock::now() + offset; });
  const std::time_t dueSeconds = Clock::to_time_t(due);
  std::tm tm{};
  // The task takes local calendar fields, since due times are worked out in the local zone.
  localtime_r(&dueSeconds, &tm);
  loopThread->onLoop([](ExportTask t) -> Task<void> {
    ExportScheduler::startTimer(ScheduleKind::monthly, std::move(t));
    co_return;
  }(ExportTask{"../elsewhere/site", "pw", 0, tm.tm_mday, tm.tm_hour, tm.tm_min}));
  // Polls for up to 50 seconds, 1000 times 50 ms, and goes on as soon as the second message is
  // there, so the long limit costs time only on failure.
  for (int i = 0; i < 1000 && channel->messages().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(channel->messages().size(), 2u);
  EXPECT_EQ(channel->messages()[1], R"({"type":"projectStorage","status":"completed","message":"Your backup has been downloaded"})");
  // The timer is still there after its run, under the name as given. Only the last part names the
  // file: "../elsewhere/site" ends up as site.zip in Downloads.
  EXPECT_TRUE(hasTimer(ScheduleKind::monthly, "../elsewhere/site"));

  const Json record = Json::parse(project_archive::openProjectFile(slurp(downloads / "site.zip"), "pw"));
  EXPECT_EQ(keysOf(record), (std::vector<std::string>{"deviceDetails", "bulkTemplate", "userManagement", "securityProfiles"}));
  // Each entry of a section is encoded by itself, so a section has to be decoded entry by entry
  // before it can be compared.
  auto decoded = [&record](const char* key) {
    std::vector<Json> out;
    for (const auto& e : record[key]) out.push_back(*decodeProjectEntry(e));
    return out;
  };
  EXPECT_EQ(Json(decoded("deviceDetails")).dump(), R"([{"ipAddress":"10.0.0.9"}])");
  ASSERT_EQ(decoded("bulkTemplate").size(), 1u);
  EXPECT_EQ(decoded("bulkTemplate")[0]["template"], "T");
  const auto users = decoded("userManagement");
  ASSERT_EQ(users.size(), 1u);  // the seeded admin stays behind
  EXPECT_EQ(users[0]["username"], "eve");
  EXPECT_EQ(Json(decoded("securityProfiles")).dump(),
            R"([{"profile":"Site","hostId":"10.0.0.9","userType":"Custom","userName":"op","password":"camera-pw",)"
            R"("selectedProtocol":"https","httpPortValue":"80","httpsPortValue":"443","selectedDate":"","selectedTime":""}])");
}

}  // namespace
}  // namespace cvm::test
