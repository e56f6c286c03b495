// Firmware update types and scheduled updates: one timer per camera on the loop, the request that
// scheduled it answered when it fires, cancelling, and the schedules armed again at start-up.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_url.hpp"
#include "core/notices/websocket_manager.hpp"
#include "core/settings/preference_helper.hpp"
#include "maintenance/firmware_auto_update.hpp"
#include "maintenance/maintenance_failures.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "maintenance/stored_cameras.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"

namespace cvm {
namespace {

using namespace std::chrono_literals;
using ScheduleOutcome = ScheduledFirmwareUpdate::Outcome;

// Waits longer than this are taken in slices, so that a changed wall clock is noticed.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::minutes(10);
std::chrono::milliseconds& longestWait() {
  static std::chrono::milliseconds slice = kLongestWait;
  return slice;
}
constexpr auto kStartupDelay = std::chrono::seconds(10);
constexpr const char* kStatusKey = "System.Firmware.AutoUpdate.CurrentStatus";
constexpr const char* kCameraTimeKey = "System.Firmware.AutoUpdate.ScheduleUpdate.Time";
// The wall clock counts nanoseconds since 1970 in 64 bits and so ends in April 2262: a later time
// never comes, and no timer can wait for it.
constexpr std::chrono::sys_seconds kLatestDue =
    std::chrono::floor<std::chrono::seconds>(wall_clock::Clock::time_point::max());

// A camera's pending scheduled update, from its request's first step until it fires. stoppedWith is
// the request's answer once the timer is stopped (a cancel, a later schedule, another update type,
// shutdown).
struct ScheduleTimer {
  explicit ScheduleTimer(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;  // every wait of the schedule: its turn at the camera, then its time
  std::optional<Failure> stoppedWith;
  bool yourTurn = false;      // woken because it was handed the camera's turn
  bool waitsForTime = false;  // the camera has been told; the timer waits for the time
};

// MAC address -> the camera's timer. A new schedule takes the place before it awaits anything, so
// that of requests made one after another the last is the one armed. Only the loop touches it.
std::map<std::string, std::shared_ptr<ScheduleTimer>>& scheduleUpdateMap() {
  static std::map<std::string, std::shared_ptr<ScheduleTimer>> map;
  return map;
}

// The cameras whose scheduled update has fired and runs now (download, installation). It outlives the
// loop: a fired update's frame that the loop's end destroys takes its mark out of it.
std::multiset<std::string>& firedUpdates() {
  static auto* macs = new std::multiset<std::string>;
  return *macs;
}

// A camera's turn to be sent its own schedule (a time, or Off): one send at a time per camera, in the
// order asked, so that the camera is left with what the program asked last whatever order it answers
// in. While a send runs, the turn is held (taken); when it ends, it passes straight to the first
// waiter that is still wanted, so that no later request can slip in between. Only the loop touches it.
struct CameraTurn {
  bool taken = false;
  std::deque<std::weak_ptr<ScheduleTimer>> waiting;  // their own timers wake them
};

// It outlives the loop: a schedule's frame that the loop's end destroys passes its turn on here.
std::map<std::string, CameraTurn>& cameraTurns() {
  static auto* turns = new std::map<std::string, CameraTurn>;
  return *turns;
}

// The holder of the camera's turn is done: the first waiter not stopped meanwhile takes it over.
void passTurn(const std::string& mac) {
  const auto it = cameraTurns().find(mac);
  if (it == cameraTurns().end()) return;
  auto& waiting = it->second.waiting;
  while (!waiting.empty()) {
    const std::shared_ptr<ScheduleTimer> next = waiting.front().lock();
    waiting.pop_front();
    if (!next || next->stoppedWith) continue;
    next->yourTurn = true;
    next->timer.cancel();
    return;
  }
  cameraTurns().erase(it);
}

void stopTimer(const std::string& mac, const std::string& why) {
  auto& map = scheduleUpdateMap();
  const auto it = map.find(mac);
  if (it == map.end()) return;
  it->second->stoppedWith = Failure{FailureKind::badInput, why};
  it->second->timer.cancel();
  map.erase(it);
}

// Removes the camera's entry when it is still this timer's.
void dropTimer(const std::string& mac, const std::shared_ptr<ScheduleTimer>& timer) {
  const auto it = scheduleUpdateMap().find(mac);
  if (it != scheduleUpdateMap().end() && it->second == timer) scheduleUpdateMap().erase(it);
}

std::shared_ptr<ScheduleTimer> placeTimer(asio::any_io_executor ex, const std::string& mac) {
  auto timer = std::make_shared<ScheduleTimer>(std::move(ex));
  stopTimer(mac, "Scheduled update replaced by a later schedule");
  scheduleUpdateMap()[mac] = timer;
  return timer;
}

// Holds the camera's turn (awaitCameraTurn gave it) while its own schedule is sent; passes it on at
// the end.
class SendingSchedule {
 public:
  explicit SendingSchedule(std::string mac) : mac_(std::move(mac)) {}
  ~SendingSchedule() { passTurn(mac_); }
  SendingSchedule(const SendingSchedule&) = delete;
  SendingSchedule& operator=(const SendingSchedule&) = delete;

 private:
  std::string mac_;
};

// Waits for the camera's turn, behind the sends asked before; true once this timer holds it (the
// caller then holds a SendingSchedule at once). False when the timer was stopped first (a later
// schedule took the place: this one is not sent at all).
Task<bool> awaitCameraTurn(std::shared_ptr<ScheduleTimer> t, std::string mac) {
  if (t->stoppedWith) co_return false;
  CameraTurn& turn = cameraTurns()[mac];
  if (!turn.taken) {
    turn.taken = true;
    co_return true;
  }
  turn.waiting.push_back(t);
  t->yourTurn = false;
  t->timer.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await t->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (t->yourTurn) {
    if (!t->stoppedWith) co_return true;
    passTurn(mac);  // stopped after it was handed the turn: the next one goes on
    co_return false;
  }
  if (const auto it = cameraTurns().find(mac); it != cameraTurns().end())
    std::erase_if(it->second.waiting, [&](const std::weak_ptr<ScheduleTimer>& w) { return w.lock() == t; });
  if (!t->stoppedWith) throw std::runtime_error("the program is ending");
  co_return false;
}

// The camera's own schedule turned off, in the camera's turn: after every schedule sent or asked
// before it, so that one still on its way cannot turn the camera on again after the Off.
Task<Result<OrderedPairs>> turnOwnScheduleOff(std::string ip, std::string mac) {
  const auto turn = std::make_shared<ScheduleTimer>(co_await asio::this_coro::executor);
  const bool mine = co_await awaitCameraTurn(turn, mac);  // never stopped: it is in no map
  if (!mine) throw std::logic_error("the camera's turn was not given");
  const SendingSchedule sending(mac);
  Result<OrderedPairs> off = co_await FirmwareAutoUpdate::turnScheduledUpdateOff(std::move(ip), mac);
  co_return off;
}

// Waits until `due` by the wall clock; false when the timer was stopped first. A long wait is taken
// in slices, each followed by a fresh look at the clock, so it never ends before `due`.
Task<bool> waitUntil(std::shared_ptr<ScheduleTimer> t, std::chrono::sys_seconds due) {
  for (auto now = wall_clock::now(); std::chrono::floor<std::chrono::seconds>(now) < due && !t->stoppedWith;
       now = wall_clock::now()) {
    // due is at most kLatestDue, which the clock's own type holds.
    const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(due - now);
    t->timer.expires_after(std::min<std::chrono::steady_clock::duration>(left, longestWait()));
    boost::system::error_code ec;
    co_await t->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted && !t->stoppedWith) throw std::runtime_error("the program is ending");
  }
  co_return !t->stoppedWith;
}

// A schedule time that a timer can wait for; none for a text that is not one.
std::optional<std::chrono::sys_seconds> schedulableTime(std::string_view text) {
  const auto when = parseScheduleTime(text);
  if (!when || *when > kLatestDue) return std::nullopt;
  return when;
}

// The same for a schedule request: a CustomError with the text its reply shows.
std::chrono::sys_seconds requireSchedulableTime(const std::string& text) {
  if (const auto when = schedulableTime(text)) return *when;
  if (parseScheduleTime(text))
    throw CustomError("Date too far ahead: \"" + text + "\" (a schedule can wait until April 2262 at the latest)");
  throw CustomError("Unparseable date: \"" + text + "\" (expected yyyy-MM-dd/HH:mm)");
}

// The schedule of `dateText` has been carried out: the record no longer holds it. A later schedule
// stored meanwhile stays.
Task<void> clearSchedule(std::string mac, std::string dateText) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) co_return;
  const std::string stored = record->scheduledUpdateDateTime.value_or("");
  if (!stored.empty() && stored != dateText) co_return;
  if (record->firmwareType == storedText(FirmwareType::scheduled)) record->firmwareType.reset();
  record->scheduledUpdateDateTime.reset();
  co_await PreferenceHelper::saveCameraAuthorization(record);
}

FirmwareType firmwareTypeFromString(const std::string& text) {
  for (FirmwareType t : {FirmwareType::updateNow, FirmwareType::scheduled, FirmwareType::skipVersion})
    if (storedText(t) == text) return t;
  throw CustomError("Invalid value for FirmwareType: " + text);
}

Json firmwareNotice(const std::string& mac, const std::string& ip) {
  return Json{{"macAddress", mac}, {"ipAddress", ip}, {"type", "firmware"}};
}

// The timer's work at the scheduled time.
Task<Result<ScheduledFirmwareUpdate>> fireScheduledUpdate(std::string ip, std::string mac, std::string dateText) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record || record->firmwareType != storedText(FirmwareType::scheduled))
    co_return Failure{FailureKind::badInput, "Invalid parameter"};

  Result<FirmwareDetail> read = co_await FirmwareAutoUpdate::_getFirmwareJsonDetail(ip, mac, std::nullopt);
  if (read.isError()) {
    // The schedule stays stored: the next start-up reports it as missed.
    const std::string why = "the camera's firmware detail could not be read: " + read.error();
    FirmwareUpgrade::sendFailureNotice(firmwareNotice(mac, ip), why);
    co_return invalidDataFormat(why);
  }
  co_await FirmwareUpgrade::sendProgressNotification(mac, ip);
  const FirmwareDetail& detail = read.value();
  // The camera's own update state. Only a state of work holds the installation back: a camera that
  // reports none is not at work.
  std::optional<std::string> status = detail.text(kStatusKey);
  if (status && status->empty()) status.reset();
  const std::optional<std::string> cameraTime = detail.text(kCameraTimeKey);
  const Json canUpdate = detail.toolManaged.value("canUpdate", Json(nullptr));

  std::optional<Result<ScheduledFirmwareUpdate>> result;
  std::string why;  // a failure found here, before anything was installed
  if (status == "Idle" && !detail.scheduledUpdateDateTime.empty() && cameraTime == detail.scheduledUpdateDateTime) {
    result = ScheduledFirmwareUpdate{ScheduleOutcome::cameraUpdates, ""};
  } else if (status && *status != "Idle") {
    why = "the camera is busy (" + *status + "); nothing was installed";
  } else if (canUpdate == false) {
    result = ScheduledFirmwareUpdate{ScheduleOutcome::upToDate, ""};
  } else if (canUpdate != true || !detail.text("pgc")) {
    why = "the offered version is not known (" + detail.toolManaged.value("error", std::string("no version to compare")) +
          "); nothing was installed";
  } else {
    const std::string pgc = *detail.text("pgc");
    Result<FirmwareStatusText> download = co_await FirmwareUpgrade::downloadFirmware(ip, mac, pgc);
    if (download.isError()) {
      why = "the image could not be downloaded: " + download.error();
    } else {
      Result<FirmwareStatusText> installed = co_await FirmwareUpgrade::installFirmware(ip, mac, pgc);
      if (installed.isError()) result = installed.fault();
      else result = ScheduledFirmwareUpdate{ScheduleOutcome::installed, installed.value().firmwareDownloadStatus};
    }
  }
  if (!why.empty()) {
    FirmwareUpgrade::sendFailureNotice(firmwareNotice(mac, ip), why);
    result = invalidDataFormat(why);
  }
  co_await clearSchedule(mac, dateText);
  co_return std::move(*result);
}

// A schedule from its timer's placing on: stored, sent to the camera in the camera's turn, waited
// for and carried out. A later schedule, a cancel or another update type answers it at once.
Task<Result<ScheduledFirmwareUpdate>> runSchedule(std::shared_ptr<ScheduleTimer> timer, std::string ip,
                                                  std::string mac, std::string dateText, std::chrono::sys_seconds due) {
  std::string error;
  try {
    CameraSettingUpdate update;
    update.firmwareType = FirmwareType::scheduled;
    update.scheduledUpdateDateTime = dateText;
    co_await PreferenceHelper::saveCameraSetting(mac, update);
    const bool turn = co_await awaitCameraTurn(timer, mac);
    if (!turn) co_return *timer->stoppedWith;
    {
      // The camera's own schedule at the same time; the tool's timer does not depend on it.
      const SendingSchedule sending(mac);
      Result<OrderedPairs> own = co_await FirmwareAutoUpdate::updateScheduledUpdate(ip, mac, dateText);
      if (own.isError()) logFailure(own.fault());
    }
    timer->waitsForTime = true;
    const bool reached = co_await waitUntil(timer, due);
    if (!reached) co_return *timer->stoppedWith;
    dropTimer(mac, timer);
    const firmware::CameraMark running(firedUpdates(), mac);
    Result<ScheduledFirmwareUpdate> fired = co_await fireScheduledUpdate(ip, mac, dateText);
    co_return fired;
  } catch (const std::exception& e) {
    error = failureText(e);
  }
  dropTimer(mac, timer);
  co_return invalidDataFormat(error);
}

// Re-arming at start-up: the schedule runs on its own; its outcome goes to the console.
Task<void> rearm(std::shared_ptr<ScheduleTimer> timer, std::string ip, std::string mac, std::string dateText,
                 std::chrono::sys_seconds due) {
  Result<ScheduledFirmwareUpdate> done = co_await runSchedule(timer, ip, mac, dateText, due);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // The program ends (the schedule stays stored): no failure to report. A schedule that a user
  // replaced or cancelled (its timer stopped) ended as asked.
  if (done.isError() && cancelled(state)) co_return;
  if (done.isError() && timer->stoppedWith)
    console::info("Scheduled firmware update of {} at {}: {}", mac, dateText, done.error());
  else if (done.isError())
    console::error("Scheduled firmware update of {} at {}: {}", mac, dateText, done.error());
  else
    console::info("Scheduled firmware update of {} at {} done", mac, dateText);
}

// A schedule whose time passed while the program was not running: reported once, then cleared. It is
// not run late (the camera may have been updated, moved or be in use by then).
Task<void> reportMissed(std::string ip, std::string mac, std::string dateText) {
  const std::string message =
      "Scheduled firmware update at " + dateText + " was missed: the program was not running at that time";
  console::error("{}: {}", mac, message);
  Json notice = firmwareNotice(mac, ip);
  notice["status"] = "missed";
  notice["message"] = message;
  WebSocketManager::send(notice);
  co_await clearSchedule(mac, dateText);
}

}  // namespace

Reply toReply(const Result<ScheduledFirmwareUpdate>& result) {
  if (result.isError()) return failureReply(result.fault());
  const auto& done = result.value();
  Reply reply;  // the plain answers of this route carry no content type
  switch (done.outcome) {
    case ScheduleOutcome::timePassed:
      reply.body = "succuess";
      return reply;
    case ScheduleOutcome::cameraUpdates:
      reply.body = R"({"Status":true,"message":"Success"})";
      return reply;
    case ScheduleOutcome::upToDate:
      reply.body = R"({"Status":true,"message":"Firmware is up to date"})";
      return reply;
    case ScheduleOutcome::installed:
      break;
  }
  return successReply(Json{{"firmwareDownloadStatus", done.firmwareDownloadStatus}});
}

Reply toReply(const Result<FirmwareTypeChoice>& result) {
  if (result.isError()) return failureReply(result.fault());
  const auto& choice = result.value();
  if (choice.installed) return toReply(Result<FirmwareStatusText>(*choice.installed));
  if (choice.detail) return Reply::json(*choice.detail);
  Reply reply;
  reply.body = "success";
  return reply;
}

bool FirmwareUpgrade::_checkMacAddress(std::string_view text) { return kapi::isMacAddress(text); }

void FirmwareUpgrade::setLongestScheduleWait(std::chrono::milliseconds slice) {
  longestWait() = slice.count() > 0 ? slice : kLongestWait;
}

bool FirmwareUpgrade::hasScheduledUpdate(const std::string& mac) {
  const auto it = scheduleUpdateMap().find(mac);
  return it != scheduleUpdateMap().end() && it->second->waitsForTime;
}

void FirmwareUpgrade::stopAllScheduledUpdates() {
  while (!scheduleUpdateMap().empty()) stopTimer(scheduleUpdateMap().begin()->first, "Scheduled update stopped");
}

Task<std::optional<Json>> FirmwareUpgrade::notificationMessage(std::string mac, std::string ip) {
  try {
    Json notice{{"macAddress", mac},
                {"ipAddress", ip},
                {"message", "Firmware Upgrade is in Progress"},
                {"status", "progress"},
                {"type", "firmware"}};
    const std::optional<OrderedPairs> keys = co_await getNotificationSystemDetail(mac, ip);
    if (keys) {
      const auto has = [&](std::string_view key) {
        return std::any_of(keys->begin(), keys->end(), [&](const auto& p) { return p.first == key; });
      };
      if (has("System.FriendlyName") && has("System.ModelName"))
        for (const auto& [k, v] : *keys) notice[k] = v;
    }
    co_return notice;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

Task<void> FirmwareUpgrade::sendProgressNotification(std::string mac, std::string ip) {
  std::optional<Json> notice = co_await notificationMessage(std::move(mac), std::move(ip));
  if (notice) WebSocketManager::send(*notice);
}

Task<Result<ScheduledFirmwareUpdate>> FirmwareUpgrade::scheduleFirmwareUpdate(std::optional<std::string> ip,
                                                                              std::optional<std::string> mac,
                                                                              std::optional<std::string> dateTime) {
  if (!ip || !mac || !dateTime || dateTime->empty()) co_return invalidDataFormat("Exception: [should not be null]");
  std::string error;
  try {
    kapi::requireIpLiteral(*ip);
    const std::chrono::sys_seconds due = requireSchedulableTime(*dateTime);
    if (due < scheduleClockNow()) co_return ScheduledFirmwareUpdate{ScheduleOutcome::timePassed, ""};
    // Read first, so that the record is cached and the schedule is stored in the same step as its
    // timer takes the camera's place.
    const auto record = co_await PreferenceHelper::getCameraAuthorization(*mac);
    if (!record) throw CustomError("No camera settings found");
    auto timer = placeTimer(co_await asio::this_coro::executor, *mac);
    Result<ScheduledFirmwareUpdate> done = co_await runSchedule(std::move(timer), *ip, *mac, *dateTime, due);
    co_return done;
  } catch (const std::exception& e) {
    error = failureText(e);
  }
  co_return invalidDataFormat(error);
}

Task<Result<Done>> FirmwareUpgrade::cancelScheduledFirmware(std::optional<std::string> ip,
                                                           std::optional<std::string> mac) {
  if (!ip || !mac) co_return invalidDataFormat("Exception: [invalid param]");
  std::string error;
  try {
    stopTimer(*mac, "Scheduled update cancelled");
    auto record = co_await PreferenceHelper::getCameraAuthorization(*mac);
    if (!record) throw CustomError("No camera settings found");
    record->firmwareType.reset();
    record->scheduledUpdateDateTime.reset();
    co_await PreferenceHelper::saveCameraAuthorization(record);
    // The camera would otherwise still update itself at that time.
    kapi::requireIpLiteral(*ip);
    Result<OrderedPairs> own = co_await turnOwnScheduleOff(*ip, *mac);
    if (own.isError())
      throw CustomError("the schedule is cancelled here, but the camera's own schedule could not be turned off: " +
                        own.error());
    co_return Done{};
  } catch (const std::exception& e) {
    error = failureText(e);
  }
  co_return invalidDataFormat(error);
}

Task<Result<FirmwareTypeChoice>> FirmwareUpgrade::installFirmwareWithType(std::optional<std::string> ip,
                                                                         std::optional<std::string> mac,
                                                                         std::optional<std::string> pgc,
                                                                         std::optional<std::string> type) {
  if (!ip || !mac || !pgc || pgc->empty() || !type || type->empty()) co_return invalidDataFormat("Missing data");
  std::string error;
  try {
    FirmwareTypeChoice choice;
    choice.type = firmwareTypeFromString(*type);
    // An installation now is refused before anything is stored or sent.
    if (choice.type == FirmwareType::updateNow && takesFirmware(*mac)) co_return invalidDataFormat(kUploadRunning);
    CameraSettingUpdate update;
    update.firmwareType = choice.type;
    if (choice.type == FirmwareType::scheduled) {  // the time comes with /api/scheduledUpdate
      co_await PreferenceHelper::saveCameraSetting(*mac, update);
      co_return choice;
    }
    if (choice.type == FirmwareType::updateNow) {
      update.firmwareSkipVersion = "";
    } else {
      const FirmwareModel model = co_await getManifestAndSignature(*pgc);
      update.firmwareSkipVersion = _trimNewVersion(model.version);
    }
    co_await PreferenceHelper::saveCameraSetting(*mac, update);
    // Another choice replaces a schedule: its timer and the camera's own schedule stop.
    stopTimer(*mac, "Scheduled update replaced by another update type");
    Result<OrderedPairs> off = co_await turnOwnScheduleOff(*ip, *mac);
    if (off.isError()) logFailure(off.fault());
    if (choice.type == FirmwareType::updateNow) {
      Result<FirmwareStatusText> installed = co_await downloadInstall(ip, mac, pgc);
      if (installed.isError()) co_return installed.fault();
      choice.installed = installed.value();
      co_return choice;
    }
    Result<FirmwareDetail> detail = co_await FirmwareAutoUpdate::getFirmwareDetail(ip, mac, std::nullopt);
    if (detail.isError()) co_return invalidDataFormat(detail.error());
    choice.detail = detail.value().toJson();
    co_return choice;
  } catch (const std::exception& e) {
    error = failureText(e);
  }
  co_return invalidDataFormat(error);
}

Task<void> FirmwareUpgrade::startScheduledFirmwareUpdate() {
  std::optional<std::string> failure;
  try {
    co_await sleepFor(kStartupDelay);
    const auto macs = storedCameraMacs();
    if (!macs) co_return;
    for (const auto& mac : *macs) {
      auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
      // A time left beside another update type (a cancelled or replaced schedule) is no schedule.
      if (!record || record->firmwareType != storedText(FirmwareType::scheduled)) continue;
      const std::string text = record->scheduledUpdateDateTime.value_or("");
      if (text.empty()) continue;
      // A camera scheduled in this run (its timer waits, or its update runs) keeps what it has: the
      // record holds that schedule, not one left from before the start.
      if (scheduleUpdateMap().contains(mac) || firedUpdates().contains(mac)) continue;
      const std::string ip = record->ip.value_or("");
      const auto when = schedulableTime(text);
      if (!when || !kapi::isIpLiteral(ip)) {
        console::error("Scheduled firmware update of {} is not armed: the stored time or address cannot be read", mac);
        continue;
      }
      if (*when < scheduleClockNow()) {
        co_await reportMissed(ip, mac, text);
        continue;
      }
      // The timer takes its place here, with nothing awaited since the check above.
      auto timer = placeTimer(co_await asio::this_coro::executor, mac);
      spawnDetached(rearm(std::move(timer), ip, mac, text, *when), "scheduled firmware update");
    }
  } catch (const std::exception& e) {
    failure = failureText(e);
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // A stop within the start-up delay is no failure.
  if (failure && !cancelled(state)) console::error("Scheduled firmware updates were not armed again: {}", *failure);
}

}  // namespace cvm
