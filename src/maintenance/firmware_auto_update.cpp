/*
 * Reads and changes a camera's automatic-update settings and joins them with other sources into
 * one firmware detail. Requests go out through sendShared; replies come back as key and value
 * pairs, or as raw text for the switch. The detail is built in a fixed order: version, settings,
 * tool-managed state, then the schedule, which needs that state to know whether a time must be
 * sent to the camera again. The source of the state is a replaceable function shared by the whole
 * program. Schedule times are checked as local time before a request is made.
 */
#include "maintenance/firmware_auto_update.hpp"

#include <ctime>

#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "util/time_limits.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

constexpr const char* kVersionKey = "System.Version.Firmware";
constexpr const char* kScheduleKey = "scheduledUpdateDateTime";

// A static inside the function is built on first use, so setting or reading the source does not
// depend on the order in which globals are initialised.
ToolManagedFirmwareDetail& toolManagedSource() {
  static ToolManagedFirmwareDetail source = &FirmwareUpgrade::_getToolManagedFirmwareDetail;
  return source;
}

// "element.cgi?action=read&group=<first>&group=<key>…" over the nine keys.
KapiQuery autoUpdateRead(std::optional<std::string_view> first) {
  KapiQuery q = KapiQuery("element.cgi").add("action", "read");
  if (first) q.add("group", *first);
  for (const auto& key : FirmwareAutoUpdate::autoUpdateKeys()) q.add("group", key);
  return q;
}

KeySet keySet(const std::vector<std::string>& keys) { return KeySet(keys.begin(), keys.end()); }

// The shared sender: the record's scheme and port at the request's address, the record's login.
Task<FetchResult> sendShared(std::string mac, std::string ip, KapiQuery query) {
  // The MAC is copied here because the next call needs it again; only there may it be moved.
  std::string url = co_await kapi::sharedSenderUrl(mac, std::move(ip), std::move(query));
  FetchResult result = co_await CommonUtils::callApiAndXmlResponse(std::move(url), std::move(mac));
  co_return result;
}

// A detail read: a failure fails with its text; else the kept pairs. A group that this camera lacks
// is missing from them.
Task<OrderedPairs> detailRead(std::string mac, std::string ip, KapiQuery query, KeySet keys) {
  FetchResult result = co_await sendShared(std::move(mac), std::move(ip), std::move(query));
  Result<OrderedPairs> pairs = kapi::everyPair(std::move(result), kapi::ReplyTo::read, keys);
  // The failure becomes an exception here; _getFirmwareAutoUpgradeDetail and
  // _getFirmwareJsonDetail catch it and return it as a cameraError.
  if (pairs.isError()) throw CustomError(pairs.error());
  co_return std::move(pairs).value();
}

Failure invalidParameter() { return Failure{FailureKind::badInput, "Invalid parameter"}; }

}  // namespace

std::optional<std::chrono::sys_seconds> parseScheduleTime(std::string_view text) {
  // yyyy-MM-dd/HH:mm
  constexpr std::string_view shape = "dddd-dd-dd/dd:dd";
  // The length is settled first, so the loop and the fixed offsets used by number stay inside the
  // text.
  if (text.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0: "2030-03-09/14:05" gives tm_year 130,
  // tm_mon 2, tm_mday 9, tm_hour 14 and tm_min 5.
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  // A negative value lets mktime work out from the local time zone whether daylight saving applies
  // on that date.
  tm.tm_isdst = -1;
  // mktime rewrites tm in place, so the fields as typed are kept for comparison. The minute needs
  // its own range check: 10:75 would become 11:15 on the same date, which the date comparison
  // cannot notice.
  const std::tm wanted = tm;
  const std::time_t t = std::mktime(&tm);
  // mktime rolls an impossible date over (31 February); such a text is refused.
  if (t == std::time_t(-1) || tm.tm_mday != wanted.tm_mday || tm.tm_mon != wanted.tm_mon ||
      tm.tm_year != wanted.tm_year || wanted.tm_hour > 23 || wanted.tm_min > 59)
    return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(t));
}

std::chrono::sys_seconds scheduleClockNow() { return std::chrono::floor<std::chrono::seconds>(wall_clock::now()); }

Reply toReply(const AutoUpgradeWrite& written) {
  // updateAutoUpgradeEnable lets a body with this text through even when it has an error line, so
  // that it is answered here as offline and not as a failure.
  const bool offline = written.data.find("503") != std::string::npos;
  return Reply::json(Json{{"status", !offline},
                          {"data", written.data},
                          {"error", offline ? "Internet Not available" : "successfully updated"}});
}

// Later assignments win when a key occurs twice: a tool-managed key replaces an automatic-update
// key, and the version and schedule time replace both. A tool-managed {"error": …} therefore
// stands beside "status" true.
Json FirmwareDetail::toJson() const {
  Json out{{"status", true}};
  for (const auto& [k, v] : autoUpdate) out[k] = v;
  for (const auto& [k, v] : toolManaged.items()) out[k] = v;
  if (version) out[kVersionKey] = *version;
  out[kScheduleKey] = scheduledUpdateDateTime;
  return out;
}

// Looks in the joined JSON, so the caller gets the value that won there. "status" is a boolean and
// gives none, while an unset schedule time gives an empty text.
std::optional<std::string> FirmwareDetail::text(std::string_view key) const {
  const Json all = toJson();
  auto it = all.find(key);
  if (it == all.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Reply toReply(const Result<FirmwareDetail>& result) {
  if (result.isError()) {
    logFailure(result.fault());
    return CommonUtils::parseErrorHandling("Invalid data format: " + result.error());
  }
  return Reply::json(result.value().toJson());
}

const std::vector<std::string>& FirmwareAutoUpdate::autoUpdateKeys() {
  static const std::vector<std::string> keys{
      "System.Firmware.AutoUpdate.AutoApplyUpgrade.Enable", "System.Firmware.AutoUpdate.AutoApplyUpgrade.Time",
      "System.Firmware.AutoUpdate.ScheduleUpdate.Enable",   "System.Firmware.AutoUpdate.ScheduleUpdate.Time",
      "System.Firmware.AutoUpdate.WeeklyCheck.Enable",      "System.Firmware.AutoUpdate.WeeklyCheck.DayTime",
      "System.Firmware.AutoUpdate.CurrentStatus",           "System.Firmware.AutoUpdate.AutoApplyUpgrade.WeekDays",
      "System.Firmware.AutoUpdate.Enable"};
  return keys;
}

// An empty function is accepted too; _getFirmwareJsonDetail then puts an error text in place of
// the tool-managed keys.
void FirmwareAutoUpdate::useToolManagedDetail(ToolManagedFirmwareDetail source) {
  toolManagedSource() = std::move(source);
}

Task<Result<AutoUpgradeWrite>> FirmwareAutoUpdate::updateAutoUpgradeEnable(CameraTarget camera, std::string value) {
  const auto query = KapiQuery::update().add("System.Firmware.AutoUpdate.Enable", value);
  FetchResult result = co_await sendShared(camera.mac(), camera.ip(), query);
  if (result.isError()) co_return result.fault();
  std::string body = std::move(result).value();
  // "503" is the camera's word for a missing internet connection, also inside an error page.
  if (body.find("503") == std::string::npos && kapi::hasErrorLine(body))
    co_return Failure{FailureKind::cameraError, "Invalid data"};
  co_return AutoUpgradeWrite{std::move(body)};
}

Task<Result<OrderedPairs>> FirmwareAutoUpdate::getAutoUpgradeDetail(CameraTarget camera) {
  KeySet keys = keySet(autoUpdateKeys());
  // The version must be in the kept keys as well as in the query, since the pairs are filtered by
  // this set.
  keys.insert(kVersionKey);
  KapiQuery query = autoUpdateRead(kVersionKey);
  FetchResult result = co_await sendShared(camera.mac(), camera.ip(), std::move(query));
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::read, keys);
}

Task<Result<OrderedPairs>> FirmwareAutoUpdate::_getFirmwareAutoUpgradeDetail(std::string ip, std::string mac) {
  try {
    // The version is left out; _getFirmwareJsonDetail has already read it in a request of its own.
    KapiQuery query = autoUpdateRead(std::nullopt);
    KeySet keys = keySet(autoUpdateKeys());
    OrderedPairs pairs = co_await detailRead(std::move(mac), std::move(ip), std::move(query), std::move(keys));
    co_return pairs;
  } catch (const std::exception& e) {
    co_return Failure{FailureKind::cameraError, failureText(e)};
  }
}

Task<Result<FirmwareDetail>> FirmwareAutoUpdate::_getFirmwareJsonDetail(std::string ip, std::string mac,
                                                                       std::optional<std::string> checkUpdate) {
  FirmwareDetail detail;
  try {
    // Named before the co_await: GCC 12 destroys a braced temporary inside one twice.
    KapiQuery query = KapiQuery::read(kVersionKey);
    KeySet keys{kVersionKey};
    OrderedPairs version = co_await detailRead(mac, ip, std::move(query), std::move(keys));
    // Without a returned pair the version stays unset, and the tool-managed source is called with
    // none.
    if (!version.empty()) detail.version = version.front().second;
    Result<OrderedPairs> settings = co_await _getFirmwareAutoUpgradeDetail(ip, mac);
    if (settings.isError()) co_return settings.fault();
    detail.autoUpdate = std::move(settings).value();
  } catch (const std::exception& e) {
    co_return Failure{FailureKind::cameraError, failureText(e)};
  }
  // A copy is held across the co_await, so replacing the shared source meanwhile cannot destroy
  // the function whose coroutine is still running.
  const ToolManagedFirmwareDetail source = toolManagedSource();
  if (source) {
    Json managed = co_await source(mac, detail.version, checkUpdate);
    detail.toolManaged = std::move(managed);
  } else {
    detail.toolManaged = Json{{"error", "Firmware manifests are not available"}};
  }
  // A refused or failed schedule does not fail the detail, because saveScheduledUpdate drops that
  // result.
  detail.scheduledUpdateDateTime = co_await saveScheduledUpdate(mac, ip, detail.toolManaged);
  co_return detail;
}

Task<Result<FirmwareDetail>> FirmwareAutoUpdate::getFirmwareDetail(std::optional<std::string> ip,
                                                                   std::optional<std::string> mac,
                                                                   std::optional<std::string> checkUpdate) {
  // Only absent values are refused here; an empty text passes on.
  if (!ip || !mac) co_return Failure{FailureKind::badInput, "invalid parameter"};
  std::string address = std::move(*ip), camera = std::move(*mac);
  Result<FirmwareDetail> detail = co_await _getFirmwareJsonDetail(std::move(address), std::move(camera), std::move(checkUpdate));
  co_return detail;
}

// toolManaged is held by reference across a co_await, so the caller must keep it alive until this
// task ends; _getFirmwareJsonDetail does so by awaiting it at once.
Task<std::string> FirmwareAutoUpdate::saveScheduledUpdate(std::string mac, std::string ip, const Json& toolManaged) {
  auto it = toolManaged.find(kScheduleKey);
  if (it == toolManaged.end() || !it->is_string() || it->get<std::string>().empty()) co_return std::string();
  std::string time = it->get<std::string>();
  // The address and MAC change places between the two methods, and both are strings. The time is
  // passed as a copy because it is returned even when the update is refused, for instance when it
  // has passed.
  co_await updateScheduledUpdate(std::move(ip), std::move(mac), time);
  co_return time;
}

Task<Result<OrderedPairs>> FirmwareAutoUpdate::updateScheduledUpdate(std::string ip, std::string mac,
                                                                     std::optional<std::string> dateTime) {
  if (!dateTime) co_return invalidParameter();
  const auto when = parseScheduleTime(*dateTime);
  // The clock is rounded down to the second: at 14:04:59.9 a schedule for 14:05 is still accepted,
  // at 14:05:00.0 it is refused.
  if (!when || *when <= scheduleClockNow()) co_return invalidParameter();
  const auto query = KapiQuery::update()
                         .add("System.Firmware.AutoUpdate.ScheduleUpdate.Enable", "On")
                         .add("System.Firmware.AutoUpdate.ScheduleUpdate.Time", *dateTime);
  try {
    FetchResult result = co_await sendShared(std::move(mac), std::move(ip), query);
    // No record, or an address that is not an IP literal, fails before anything is sent.
    if (result.isError() && result.kind() == FailureKind::badInput) co_return invalidParameter();
    // Other failures of the exchange keep their own text through this path; an exception instead
    // ends in the "Invalid parameter" below.
    co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::update);
  } catch (const std::exception&) {
  }
  co_return invalidParameter();
}

Task<Result<OrderedPairs>> FirmwareAutoUpdate::turnScheduledUpdateOff(std::string ip, std::string mac) {
  const auto query = KapiQuery::update()
                         .add("System.Firmware.AutoUpdate.ScheduleUpdate.Enable", "Off")
                         .add("ImageSourceId", "1");
  // There is no try here, unlike in updateScheduledUpdate, so an exception from the exchange
  // reaches the caller.
  FetchResult result = co_await sendShared(std::move(mac), std::move(ip), query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::update);
}

}  // namespace cvm
