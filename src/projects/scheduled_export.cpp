/*
 * Turns stored weekly, monthly and yearly tasks into running exports. A request to schedule is
 * checked, stored under its kind's settings key and then given a coroutine that sleeps until the
 * next due time, gathers cameras, templates, users and profiles, and has them written as a zip
 * file. The settings hold what survives a restart, while the timers live in memory per kind and
 * file name, so creating and cancelling touch both. After a start, stored tasks run again once
 * initializeTimers has been called for their kind. The user and profile boxes must be open before
 * a run, since box() throws until init() is done.
 */
#include "projects/scheduled_export.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#include "bulk/bulk_config_store.hpp"
#include "core/notices/websocket_manager.hpp"
#include "core/routes/json_body.hpp"
#include "core/settings/preference_helper.hpp"
#include "platform/paths.hpp"
#include "projects/account_crypto.hpp"
#include "projects/project_archive.hpp"
#include "projects/project_storage.hpp"
#include "projects/security_profile.hpp"
#include "projects/tool_auth.hpp"
#include "util/console.hpp"

namespace cvm {
namespace {

namespace fs = std::filesystem;
using Clock = export_clock::Clock;
using TimePoint = Clock::time_point;

// The longest single wait: a change of the wall clock (set by hand, after a suspend) is noticed
// within this time.
constexpr auto kLongestWait = std::chrono::minutes(10);

// localtime_r fills a buffer of the caller's, so a conversion on another thread cannot overwrite
// the result, as it could with the shared buffer of localtime.
std::tm localTime(TimePoint t) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm out{};
  localtime_r(&s, &out);
  return out;
}

// A local date and time; out-of-range days roll over as the calendar does (30 February is 1 or 2
// March), and a time that a change of daylight-saving time skips is moved past the change.
TimePoint localAt(int year, int month0, int day, int hour, int minute) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0: the year 2025 is stored as 125 and March as
  // 2, while the day stays 1-based.
  t.tm_year = year - 1900;
  t.tm_mon = month0;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // -1 lets mktime find out whether daylight-saving time holds on that date; a fixed 0 or 1 would
  // move the due time by an hour for part of the year.
  t.tm_isdst = -1;
  // mktime gives -1 for a time it cannot represent, which becomes one second before the epoch;
  // nextRun then sees a time that is not ahead.
  return Clock::from_time_t(std::mktime(&t));
}

// month0 must be 0 to 11, as it indexes the table. 2000 and 2024 are leap years; 1900 is not,
// because it divides by 100 but not by 400.
int daysInMonth(int year, int month0) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month0 == 1 && leap ? 29 : kDays[month0];
}

const char* kindName(ScheduleKind kind) {
  switch (kind) {
    case ScheduleKind::weekly: return "Weekly";
    case ScheduleKind::monthly: return "Monthly";
    case ScheduleKind::yearly: return "Yearly";
  }
  return "";
}

// The operations that go by file name alone walk this list; a kind missing here would keep its
// tasks and timers when a schedule is cancelled.
constexpr ScheduleKind kKinds[] = {ScheduleKind::weekly, ScheduleKind::monthly, ScheduleKind::yearly};

// Turns a parse failure into an empty optional, so that damaged settings text can be handled as a
// value; other exceptions pass through.
std::optional<Json> jsonOrNone(std::string_view text) {
  try {
    return parseJsonText(text);
  } catch (const JsonTextError&) {
    return std::nullopt;
  }
}

// The stored list of a kind as a JSON array; an absent or unreadable value gives an empty one.
Json storedList(ScheduleKind kind) {
  auto text = PreferenceHelper::read(ExportScheduler::settingsKey(kind));
  if (!text) return Json::array();
  auto list = jsonOrNone(*text);
  return list && list->is_array() ? std::move(*list) : Json::array();
}

// An element is itself a JSON text inside the array, hence the second parse. One that is not a
// text, does not parse or is not an object matches no name, and a missing key compares as null, so
// dropNamed keeps such elements.
bool namesFile(const Json& element, const std::string& fileName) {
  if (!element.is_string()) return false;
  auto task = jsonOrNone(element.get_ref<const std::string&>());
  return task && task->is_object() && task->value("fileName", Json()) == fileName;
}

// Without the elements that carry that file name; true when one went.
bool dropNamed(Json& list, const std::string& fileName) {
  // The list is rebuilt in its old order and repeated entries of the name all go; the size taken
  // here shows afterwards whether something was dropped.
  const std::size_t before = list.size();
  Json kept = Json::array();
  for (auto& element : list)
    if (!namesFile(element, fileName)) kept.push_back(std::move(element));
  list = std::move(kept);
  return list.size() != before;
}

// ---- Timers -------------------------------------------------------------------------------------

struct Pending {
  explicit Pending(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  // Needed beside the cancel, which does nothing to a wait that has not begun or has already
  // completed. This flag is what serve sees when it was busy with an export at the time of the
  // stop.
  bool stopped = false;
};

// The enumeration's values 0 to 2 index the array, so a further kind needs a larger one. The maps
// are built at first use and handed out by reference, so callers change the shared state.
std::map<std::string, std::shared_ptr<Pending>>& timers(ScheduleKind kind) {
  static std::map<std::string, std::shared_ptr<Pending>> maps[3];
  return maps[static_cast<int>(kind)];
}

// An unknown name is ignored. The coroutine holds its own shared_ptr, so erasing the entry does
// not destroy a timer that is still being waited on.
void stop(std::map<std::string, std::shared_ptr<Pending>>& map, const std::string& fileName) {
  const auto it = map.find(fileName);
  if (it == map.end()) return;
  it->second->stopped = true;
  it->second->timer.cancel();
  // Last, because stopAll passes a reference to the key inside the map, which is gone after the
  // erase.
  map.erase(it);
}

// Waits for each due time by the wall clock and runs the export, until the schedule is stopped.
Task<void> serve(ScheduleKind kind, ExportTask task, std::shared_ptr<Pending> pending) {
  // The search starts from the present, so due times that passed while the program was not running
  // are not made up.
  TimePoint after = export_clock::now();
  while (!pending->stopped) {
    const TimePoint due = nextRun(kind, task, after);
    // nextRun hands back `after` itself when it finds nothing. Going on would skip the wait below
    // and export again and again without a pause.
    if (due <= after) {
      console::error("Scheduled export \"{}\" has no due time ahead and stops", task.fileName);
      break;
    }
    // A long wait is cut into pieces with a fresh look at the wall clock between them: a task due
    // in 25 minutes waits 10, 10 and then 5.
    for (TimePoint now = export_clock::now(); now < due && !pending->stopped; now = export_clock::now()) {
      const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(due - now);
      pending->timer.expires_after(std::min<std::chrono::steady_clock::duration>(wait, kLongestWait));
      // With redirect_error a cancelled wait arrives as an error code; otherwise the co_await
      // would throw out of this coroutine.
      boost::system::error_code ec;
      co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;  // stopped, or the program ends
    }
    // A stop that comes just after the wait has completed leaves no error code, so the flag is
    // looked at once more before the export.
    if (pending->stopped) break;
    // A stop does not interrupt an export under way; the flag takes effect when the run returns.
    co_await runScheduledExport(task.fileName, task.password);
    // The later of the two covers both cases: if the clock was set back during the export, the
    // same due time is not found again, and due times that passed during a long export are
    // skipped.
    after = std::max(export_clock::now(), due);
  }
}

// ---- The export run -----------------------------------------------------------------------------

struct StoredProject {
  // A snapshot that owns its data, so the encoding can run later without touching the boxes.
  std::vector<Json> cameras;
  std::vector<BulkConfigData> templates;
  std::vector<Json> users, profiles;
};

// The seeded user and profile are the records stored under key 0 when their box was empty; they are
// the same on every installation and are not carried over.
bool seeded(const records::Key& key) {
  const auto* n = std::get_if<std::uint32_t>(&key);
  return n && *n == 0;
}

Task<StoredProject> gatherProject() {
  StoredProject p;
  p.cameras = co_await ProjectStorage::discoverAllCameras();
  p.templates = co_await BulkConfigStore::retrieveBulkConfigList();
  auto& users = ToolAuthService::box();
  // There is no co_await from here to the end, so the pointers that getAs returns are used within
  // one uninterrupted stretch of the coroutine.
  for (const auto& key : users.keys()) {
    const auto* user = users.getAs<UserCredential>(key);
    if (user && !seeded(key)) p.users.push_back(toolUserModelToJson(*user));
  }
  auto& profiles = SecurityProfileService::box();
  for (const auto& key : profiles.keys()) {
    const auto* stored = profiles.getAs<SecurityProfile>(key);
    if (!stored || seeded(key)) continue;
    // A copy, so that the decrypted password goes into the export while the record in the box
    // keeps its encrypted form.
    SecurityProfile profile = *stored;
    // A password that does not decrypt throws and fails the whole run, unlike the profile listing,
    // which shows such an entry as stored.
    profile.password = SecurityProfileService::decryptPassword(profile.password);
    p.profiles.push_back(securityProfileModelToJson(profile));
  }
  co_return p;
}

Json projectRecord(const StoredProject& p) {
  // Serves the four sections: toJson makes JSON of a value before it is encoded, and `same` passes
  // on entries that are JSON already.
  auto encoded = [](const auto& values, auto toJson) {
    Json list = Json::array();
    for (const auto& v : values) list.push_back(encodeProjectEntry(toJson(v)));
    return list;
  };
  // The written return type keeps this a reference; a deduced one would copy the entry.
  auto same = [](const Json& v) -> const Json& { return v; };
  Json record = Json::object();
  record["deviceDetails"] = encoded(p.cameras, same);
  record["bulkTemplate"] = encoded(p.templates, [](const BulkConfigData& t) { return t.toJson(); });
  record["userManagement"] = encoded(p.users, same);
  record["securityProfiles"] = encoded(p.profiles, same);
  return record;
}

// Replaces the file whole: a reader never sees half of it, and a failed write leaves the old one.
void writeReplacing(const fs::path& target, const std::string& bytes) {
  // The temporary file lies in the target's own folder because a rename replaces a file in one
  // step only within a file system. The process id and the clock reading keep the names of
  // separate writes apart.
  const fs::path temp = target.parent_path() / (".export-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(Clock::now().time_since_epoch().count()) + ".part");
  {
    // The stream has a block of its own so that the file is closed before it is renamed.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.flush();
    // One test covers opening, writing and flushing, because a stream that has failed keeps its
    // error state through the later calls.
    if (!out) {
      // An error of the clean-up is dropped, so that the failed write is what gets reported.
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw std::runtime_error("Cannot write " + target.string());
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw std::runtime_error("Cannot write " + target.string());
  }
}

void notify(const std::string& status, const std::string& message) {
  WebSocketManager::send({{"type", "projectStorage"}, {"status", status}, {"message", message}});
}

Reply plain(unsigned status, std::string text) { return Reply::text(status, std::move(text)); }

}  // namespace

// ---- Tasks --------------------------------------------------------------------------------------

Json ExportTask::toJson(ScheduleKind kind) const {
  Json j = {{"fileName", fileName}, {"password", password}};
  // The other kinds are stored without this key, and fromJson does not ask them for it.
  if (kind == ScheduleKind::yearly) j["scheduledMonth"] = scheduledMonth;
  j["scheduledDay"] = scheduledDay;
  j["scheduledHour"] = scheduledHour;
  j["scheduledMinute"] = scheduledMinute;
  return j;
}

std::optional<ExportTask> ExportTask::fromJson(ScheduleKind kind, const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto text = [&object](const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The range is tested before narrowing: 4294967297 cast to int first would commonly come out as
  // 1 and pass. A fraction such as 5.0 and a quoted "5" are refused by the type test.
  auto whole = [&object](const char* key, int min, int max) -> std::optional<int> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    const auto n = it->get<long long>();
    if (n < min || n > max) return std::nullopt;
    return int(n);
  };
  ExportTask t;
  auto fileName = text("fileName"), password = text("password");
  auto day = kind == ScheduleKind::weekly ? whole("scheduledDay", 1, 7) : whole("scheduledDay", 1, 31);
  // The other kinds get a present 0, since an empty optional would make the test below refuse
  // them.
  auto month = kind == ScheduleKind::yearly ? whole("scheduledMonth", 1, 12) : std::optional<int>(0);
  auto hour = whole("scheduledHour", 0, 23), minute = whole("scheduledMinute", 0, 59);
  if (!fileName || !password || !day || !month || !hour || !minute) return std::nullopt;
  return ExportTask{std::move(*fileName), std::move(*password), *month, *day, *hour, *minute};
}

// Tries dates in rising order from the local date of `after` and returns the first that is later.
// The comparison is strict, so asking again with a due time just served gives the following period
// and not the same moment.
TimePoint nextRun(ScheduleKind kind, const ExportTask& task, TimePoint after) {
  const std::tm now = localTime(after);
  const int year = now.tm_year + 1900;
  switch (kind) {
    case ScheduleKind::weekly: {
      // The first % 7 turns Sunday's 7 into the 0 of tm_wday, and + 7 keeps the result from going
      // negative. For Monday (1) asked on a Friday (5): (1 - 5 + 7) % 7 = 3 days ahead.
      const int days = (task.scheduledDay % 7 - now.tm_wday + 7) % 7;
      const TimePoint due = localAt(year, now.tm_mon, now.tm_mday + days, task.scheduledHour, task.scheduledMinute);
      if (due > after) return due;
      // Today is the right weekday but the time has passed. Adding 7 to the date, not 168 hours to
      // the time, keeps the local hour when the clocks change in between.
      return localAt(year, now.tm_mon, now.tm_mday + days + 7, task.scheduledHour, task.scheduledMinute);
    }
    case ScheduleKind::monthly:
      // This month when the day is still ahead, else the next; a day that the month lacks is its last.
      for (int ahead = 0; ahead < 3; ++ahead) {
        // From December (11), one month ahead gives 12 / 12 = 1 more year and 12 % 12 = 0,
        // January.
        const int y = year + (now.tm_mon + ahead) / 12, m = (now.tm_mon + ahead) % 12;
        // Day 31 becomes 30 in April, but the task still says 31, so May runs on the 31st again.
        const TimePoint due =
            localAt(y, m, std::min(task.scheduledDay, daysInMonth(y, m)), task.scheduledHour, task.scheduledMinute);
        if (due > after) return due;
      }
      break;
    case ScheduleKind::yearly:
      for (int ahead = 0; ahead < 9; ++ahead) {
        // The day is not cut to the month's length here: a task for 29 February runs on 1 March in
        // 2027 and on the 29th in 2028.
        const TimePoint due =
            localAt(year + ahead, task.scheduledMonth - 1, task.scheduledDay, task.scheduledHour, task.scheduledMinute);
        if (due > after) return due;
      }
      break;
  }
  return after;  // no local time ahead (beyond what the calendar functions reach)
}

// ---- Scheduler ----------------------------------------------------------------------------------

const char* ExportScheduler::settingsKey(ScheduleKind kind) {
  // Saving and restoring meet through these keys; after a change of one, tasks stored under the
  // old key would no longer be found.
  switch (kind) {
    case ScheduleKind::weekly: return "weeklyTasks";
    case ScheduleKind::monthly: return "monthlyTasks";
    case ScheduleKind::yearly: return "yearlyTasks";
  }
  return "";
}

ExportTask ExportScheduler::taskCreatedNow(ScheduleKind kind, std::string fileName, std::string password) {
  const std::tm now = localTime(export_clock::now());
  // The seconds are dropped. A weekly task created on a Monday at 14:30:20 is set for 14:30, which
  // has just passed, so its first run comes the Monday after.
  ExportTask t{std::move(fileName), std::move(password), 0, 0, now.tm_hour, now.tm_min};
  switch (kind) {
    // tm_wday counts Sunday as 0 and the task as 7; nextRun turns it back.
    case ScheduleKind::weekly: t.scheduledDay = now.tm_wday == 0 ? 7 : now.tm_wday; break;
    case ScheduleKind::monthly: t.scheduledDay = now.tm_mday; break;
    case ScheduleKind::yearly:
      t.scheduledMonth = now.tm_mon + 1;
      t.scheduledDay = now.tm_mday;
      break;
  }
  return t;
}

// The lock covers the read as well, so that two schedules created at once both survive.
Task<void> ExportScheduler::saveTask(ScheduleKind kind, ExportTask task) {
  auto guard = co_await PreferenceHelper::lock().acquire();
  // A stored value that is not a JSON array comes back as an empty list, and the write below
  // replaces it.
  Json list = storedList(kind);
  dropNamed(list, task.fileName);
  // Stored as a text inside the array, the form that namesFile and getTasks parse; both would pass
  // over a nested object. A replaced task moves to the end of the order.
  list.push_back(dumpJson(task.toJson(kind)));
  co_await PreferenceHelper::write(settingsKey(kind), dumpJson(list));
}

std::vector<ExportTask> ExportScheduler::getTasks(ScheduleKind kind) {
  std::vector<ExportTask> tasks;
  auto text = PreferenceHelper::read(settingsKey(kind));
  if (!text) return tasks;
  auto list = jsonOrNone(*text);
  if (!list || !list->is_array()) return tasks;
  for (const auto& element : *list) {
    // An element that is not a text holds no task of ours: it is passed over, so that it cannot keep
    // the tasks stored after it from being restored. A text that does not read as a task ends the
    // reading.
    if (!element.is_string()) continue;
    auto object = jsonOrNone(element.get_ref<const std::string&>());
    auto task = object ? ExportTask::fromJson(kind, *object) : std::nullopt;
    if (!task) break;
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

Task<void> ExportScheduler::removeTasksNamed(std::string fileName) {
  // One hold of the lock spans the three kinds, so a saveTask running at the same time cannot slip
  // between a read and its write.
  auto guard = co_await PreferenceHelper::lock().acquire();
  for (ScheduleKind kind : kKinds) {
    Json list = storedList(kind);
    if (!dropNamed(list, fileName)) continue;
    // An emptied list loses its key; getTasks reads a missing key and an empty array alike as no
    // tasks.
    if (list.empty()) co_await PreferenceHelper::remove(settingsKey(kind));
    else co_await PreferenceHelper::write(settingsKey(kind), dumpJson(list));
  }
}

void ExportScheduler::startTimer(ScheduleKind kind, ExportTask task) {
  auto& map = timers(kind);
  // Overwriting the map entry alone would leave the old coroutine running with its own Pending,
  // and the file would be exported twice.
  stop(map, task.fileName);
  auto pending = std::make_shared<Pending>(loop().get_executor());
  // Entered before the move below, so that the map and the coroutine share one Pending; through it
  // stop reaches the wait.
  map[task.fileName] = pending;
  spawnDetached(loop().get_executor(), serve(kind, std::move(task), std::move(pending)), "scheduled export");
}

// A cancel request names a file but no kind, so schedules of that name stop together across the
// kinds.
void ExportScheduler::stopCommonTimer(const std::string& fileName) {
  for (ScheduleKind kind : kKinds) stop(timers(kind), fileName);
}

Task<void> ExportScheduler::initializeTimers(ScheduleKind kind) {
  // Calling this again replaces the timers and does not double them, because startTimer stops the
  // one of the same name first.
  for (auto& task : getTasks(kind)) startTimer(kind, std::move(task));
  co_return;
}

bool ExportScheduler::hasTimer(ScheduleKind kind, const std::string& fileName) {
  return timers(kind).contains(fileName);
}

void ExportScheduler::stopAll() {
  for (ScheduleKind kind : kKinds) {
    auto& map = timers(kind);
    while (!map.empty()) stop(map, map.begin()->first);
  }
}

// ---- Export run ---------------------------------------------------------------------------------

Task<Reply> ProjectStorage::getScheduledExportEncrypted(std::string requestText) {
  try {
    // The closure owns the request text and the iv, so the blocking work does not lean on this
    // coroutine's variables.
    auto work = [text = std::move(requestText), iv = newIv()] {
      ExportedFile file = exportProjectFile(text, iv);
      const fs::path folder = paths::downloadsDir();
      std::error_code ec;
      // The folder has to exist already; a missing one is reported and not created.
      if (!fs::is_directory(folder, ec)) throw project_archive::ArchiveError("Downloads directory not found");
      writeReplacing(folder / (file.fileName + ".zip"), file.archive);
      return file;
    };
    ExportedFile file = co_await runBlocking(std::move(work));
    co_return Reply::bytes(200, std::move(file.archive), "application/zip");
  } catch (const std::exception& e) {
    // Failures leave as a 500 reply and not as an exception, which is why runScheduledExport looks
    // at the status.
    co_return plain(500, std::string("Failed to generate ZIP: ") + e.what());
  }
}

Task<void> runScheduledExport(std::string fileName, std::string password) {
  std::string failure;
  try {
    StoredProject stored = co_await gatherProject();
    // Takes the gathered records along but copies the name, which the messages below still need.
    auto build = [stored = std::move(stored), fileName, password] {
      return dumpJson({{"fileName", fileName}, {"password", password}, {"data", projectRecord(stored)}});
    };
    std::string request = co_await runBlocking(std::move(build));
    Reply reply = co_await ProjectStorage::getScheduledExportEncrypted(std::move(request));
    if (reply.status != 200) failure = reply.body;
  } catch (const std::exception& e) {
    // Caught here so that a failed run does not end the loop in serve; the next due time is tried
    // as usual.
    failure = e.what();
  }
  if (failure.empty()) {
    notify("completed", "Your backup has been downloaded");
    co_return;
  }
  console::error("Scheduled export \"{}\" failed: {}", fileName, failure);
  notify("failed", "Your scheduled backup \"" + fileName + "\" failed: " + failure);
}

// ---- Routes -------------------------------------------------------------------------------------

Task<Reply> scheduleExport(std::string requestText) {
  const Json request = co_await parseJsonBodyObject(requestText);
  const JsonFields body(request);
  const Json* selected = body.member("selectedScheduler");
  // Stays empty for a missing selector, one that is not a text and an unknown word, so the three
  // cases share one reply.
  std::optional<ScheduleKind> kind;
  if (selected && selected->is_string()) {
    const auto& name = selected->get_ref<const std::string&>();
    if (name == "weekly") kind = ScheduleKind::weekly;
    else if (name == "monthly") kind = ScheduleKind::monthly;
    else if (name == "yearly") kind = ScheduleKind::yearly;
  }
  if (!kind) co_return plain(400, "Unsupported scheduler type");
  std::string fileName = required(body.text("fileName"), "fileName");
  std::string password = required(body.text("password"), "password");

  // A schedule that could never write its file is refused now, not at its first due time.
  try {
    // Called for its exception alone; the key it returns is dropped.
    project_archive::keyFromPassword(password);
  } catch (const std::invalid_argument&) {
    co_return plain(400, "The password cannot be used for an export: at most 32 characters, ASCII only");
  }
  // The cleaned name serves the test only. The task keeps the name as given, because
  // cancelSchedule finds it by that text.
  const std::string name = project_archive::safeFileName(fileName);
  if (name.empty() || !project_archive::fitsFileName(name) || name.find('\0') != std::string::npos)
    co_return plain(400, "The file name cannot be used for an export file");

  ExportTask task = ExportScheduler::taskCreatedNow(*kind, std::move(fileName), std::move(password));
  // Stored before it is armed: if the write throws, no timer is left running that a restart would
  // not bring back.
  co_await ExportScheduler::saveTask(*kind, task);
  ExportScheduler::startTimer(*kind, std::move(task));
  co_return plain(200, std::string(kindName(*kind)) + " export scheduled successfully");
}

Task<Reply> cancelSchedule(std::string requestText) {
  const Json request = co_await parseJsonBodyObject(requestText);
  const JsonFields body(request);
  const Json* fileName = body.member("fileName");
  if (!fileName || !fileName->is_string()) throw std::invalid_argument("fileName must be a text");
  std::string name = fileName->get<std::string>();
  // The timers stop before the first wait for the settings, so no new export starts from them
  // while the stored tasks are being removed.
  ExportScheduler::stopCommonTimer(name);
  co_await ExportScheduler::removeTasksNamed(std::move(name));
  // An unknown name gets the same reply, as both calls accept a name they do not find.
  co_return plain(200, "Previous export stopped successfully");
}

}  // namespace cvm
