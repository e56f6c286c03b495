// Firmware update types and scheduled updates: one timer per camera on the loop, the request that
// scheduled it answered when it fires, cancelling, and the schedules armed again at start-up.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <map>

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
constexpr auto kLongestWait = std::chrono::minutes(10);
constexpr auto kStartupDelay = std::chrono::seconds(10);
constexpr const char* kStatusKey = "System.Firmware.AutoUpdate.CurrentStatus";
constexpr const char* kCameraTimeKey = "System.Firmware.AutoUpdate.ScheduleUpdate.Time";


// A camera's pending scheduled update. stoppedWith is the waiting request's answer once the timer is
// cancelled (a cancel, a later schedule, another update type, shutdown).
struct ScheduleTimer {
  explicit ScheduleTimer(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::optional<Failure> stoppedWith;
};

// MAC address -> the camera's timer, while it waits. Only the loop touches it.
std::map<std::string, std::shared_ptr<ScheduleTimer>>& scheduleUpdateMap() {
  static std::map<std::string, std::shared_ptr<ScheduleTimer>> map;
  return map;
}

void stopTimer(const std::string& mac, const std::string& why) {
  auto& map = scheduleUpdateMap();
  const auto it = map.find(mac);
  if (it == map.end()) return;
  it->second->stoppedWith = Failure{FailureKind::badInput, why};
  it->second->timer.cancel();
  map.erase(it);
}

// Waits until `due` by the wall clock; false when the timer was stopped first.
Task<bool> waitUntil(std::shared_ptr<ScheduleTimer> t, wall_clock::Clock::time_point due) {
  for (auto now = wall_clock::now(); now < due && !t->stoppedWith; now = wall_clock::now()) {
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(due - now);
    t->timer.expires_after(std::min<std::chrono::steady_clock::duration>(wait, kLongestWait));
    boost::system::error_code ec;
    co_await t->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted && !t->stoppedWith) throw std::runtime_error("the program is ending");
  }
  co_return !t->stoppedWith;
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
  const std::optional<std::string> status = detail.text(kStatusKey);
  const std::optional<std::string> cameraTime = detail.text(kCameraTimeKey);
  const Json canUpdate = detail.toolManaged.value("canUpdate", Json(nullptr));

  std::optional<Result<ScheduledFirmwareUpdate>> result;
  std::string why;  // a failure found here, before anything was installed
  if (status == "Idle" && !detail.scheduledUpdateDateTime.empty() && cameraTime == detail.scheduledUpdateDateTime) {
    result = ScheduledFirmwareUpdate{ScheduleOutcome::cameraUpdates, ""};
  } else if (status != "Idle") {
    why = "the camera is busy (" + status.value_or("its state is not known") + "); nothing was installed";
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

// Re-arming at start-up: the schedule runs on its own; its outcome goes to the console.
Task<void> rearm(std::string ip, std::string mac, std::string dateText) {
  Result<ScheduledFirmwareUpdate> done = co_await FirmwareUpgrade::scheduleFirmwareUpdate(ip, mac, dateText);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // The program ends (the schedule stays stored): no failure to report.
  if (done.isError() && !cancelled(state)) console::error("Scheduled firmware update of {} at {}: {}", mac, dateText, done.error());
  else if (done.isSuccess()) console::info("Scheduled firmware update of {} at {} done", mac, dateText);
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

bool FirmwareUpgrade::hasScheduledUpdate(const std::string& mac) { return scheduleUpdateMap().contains(mac); }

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
    const auto when = parseScheduleTime(*dateTime);
    if (!when) throw CustomError("Unparseable date: \"" + *dateTime + "\" (expected yyyy-MM-dd/HH:mm)");
    if (*when < wall_clock::now()) co_return ScheduledFirmwareUpdate{ScheduleOutcome::timePassed, ""};

    CameraSettingUpdate update;
    update.firmwareType = FirmwareType::scheduled;
    update.scheduledUpdateDateTime = *dateTime;
    co_await PreferenceHelper::saveCameraSetting(*mac, update);
    // The camera's own schedule at the same time; the tool's timer does not depend on it.
    Result<OrderedPairs> own = co_await FirmwareAutoUpdate::updateScheduledUpdate(*ip, *mac, *dateTime);
    if (own.isError()) logFailure(own.fault());

    auto timer = std::make_shared<ScheduleTimer>(co_await asio::this_coro::executor);
    stopTimer(*mac, "Scheduled update replaced by a later schedule");
    scheduleUpdateMap()[*mac] = timer;
    const bool due = co_await waitUntil(timer, *when);
    if (!due) co_return *timer->stoppedWith;
    const auto it = scheduleUpdateMap().find(*mac);
    if (it != scheduleUpdateMap().end() && it->second == timer) scheduleUpdateMap().erase(it);
    Result<ScheduledFirmwareUpdate> fired = co_await fireScheduledUpdate(*ip, *mac, *dateTime);
    co_return fired;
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
    Result<OrderedPairs> own = co_await FirmwareAutoUpdate::turnScheduledUpdateOff(*ip, *mac);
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
    Result<OrderedPairs> off = co_await FirmwareAutoUpdate::turnScheduledUpdateOff(*ip, *mac);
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
      const std::string ip = record->ip.value_or("");
      const auto when = parseScheduleTime(text);
      if (!when || !kapi::isIpLiteral(ip)) {
        console::error("Scheduled firmware update of {} is not armed: the stored time or address cannot be read", mac);
        continue;
      }
      if (*when < wall_clock::now()) co_await reportMissed(ip, mac, text);
      else spawnDetached(rearm(ip, mac, text), "scheduled firmware update");
    }
  } catch (const std::exception& e) {
    failure = failureText(e);
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // A stop within the start-up delay is no failure.
  if (failure && !cancelled(state)) console::error("Scheduled firmware updates were not armed again: {}", *failure);
}

}  // namespace cvm
