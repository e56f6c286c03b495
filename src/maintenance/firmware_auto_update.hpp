#pragma once
// The camera's own automatic firmware update (the keys under "System.Firmware.AutoUpdate."): its
// switch, its settings, its own scheduled update, and the camera's firmware detail, which joins the
// camera's version and settings with the tool-managed firmware state and the tool's schedule.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/routes/reply.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace cvm {

// The camera's answer to the automatic-update switch.
struct AutoUpgradeWrite {
  std::string data;  // the camera's reply text
};
// 200 {"status": true, "data", "error": "successfully updated"}, or "status" false with
// "Internet Not available" when the reply holds "503". A failure is not answered here (the route's
// plain-text 500).
Reply toReply(const AutoUpgradeWrite& written);

// The firmware detail of one camera.
struct FirmwareDetail {
  OrderedPairs autoUpdate;                        // the automatic-update keys the camera returned, in its order
  Json toolManaged = Json::object();              // "pgc" … "scheduledUpdateDateTime", or {"error": <text>}
  std::optional<std::string> version;             // "System.Version.Firmware", when returned
  std::string scheduledUpdateDateTime;            // the schedule step's result

  // {"status": true, the automatic-update keys, the tool-managed keys, the version,
  // "scheduledUpdateDateTime"} in that order (the time in the tool-managed keys' place when they
  // hold it).
  Json toJson() const;
  // A text member of the detail (an automatic-update key, a tool-managed key, the version); none
  // when absent or not a text.
  std::optional<std::string> text(std::string_view key) const;
};
// 200 with the detail; a failure: 500 {"status": false, "error": "Invalid data format: <text>"}.
Reply toReply(const Result<FirmwareDetail>& result);

// The tool-managed half of the detail, from the firmware manifests and the camera's record:
// (MAC address, the camera's version or none, the check-update text or none) -> its keys, or
// {"error": <text>}. Never fails.
using ToolManagedFirmwareDetail =
    std::function<Task<Json>(std::string mac, std::optional<std::string> version, std::optional<std::string> checkUpdate)>;

class FirmwareAutoUpdate {
 public:
  // The nine automatic-update keys, in the order of the camera's read requests.
  static const std::vector<std::string>& autoUpdateKeys();

  // "System.Firmware.AutoUpdate.Enable" = value, by the shared sender.
  static Task<Result<AutoUpgradeWrite>> updateAutoUpgradeEnable(CameraTarget camera, std::string value);
  // The version and the nine keys, by the shared sender.
  static Task<Result<OrderedPairs>> getAutoUpgradeDetail(CameraTarget camera);
  // The camera's firmware detail; checkUpdate "yes" makes the manifest be fetched again. Every
  // failure is "Invalid data format: <text>"; a missing address or MAC is "invalid parameter".
  static Task<Result<FirmwareDetail>> getFirmwareDetail(std::optional<std::string> ip, std::optional<std::string> mac,
                                                        std::optional<std::string> checkUpdate);
  // The same detail for the program's own callers (the scheduled update), failures unprefixed.
  static Task<Result<FirmwareDetail>> _getFirmwareJsonDetail(std::string ip, std::string mac,
                                                             std::optional<std::string> checkUpdate);
  // The nine keys, as far as the camera returned them.
  static Task<Result<OrderedPairs>> _getFirmwareAutoUpgradeDetail(std::string ip, std::string mac);
  // The schedule step: when the tool-managed detail holds a schedule time, the camera's own schedule
  // is set to it again (its reply not used) and the time is the result; otherwise the empty text.
  static Task<std::string> saveScheduledUpdate(std::string mac, std::string ip, const Json& toolManaged);
  // The camera's own scheduled update, "On" at dateTime ("yyyy-MM-dd/HH:mm", local time). A time
  // that is missing, unreadable or not in the future, or a camera without a record: "Invalid
  // parameter", and nothing is sent.
  static Task<Result<OrderedPairs>> updateScheduledUpdate(std::string ip, std::string mac,
                                                          std::optional<std::string> dateTime);

  // The camera's own scheduled update "Off" (image source 1). Its reply is the caller's to judge.
  static Task<Result<OrderedPairs>> turnScheduledUpdateOff(std::string ip, std::string mac);

  // The source of the tool-managed detail (set by the firmware manifests at registration; tests).
  static void useToolManagedDetail(ToolManagedFirmwareDetail source);
};

// "yyyy-MM-dd/HH:mm" read as local time, in whole seconds: any four-digit year fits, where the
// system clock's nanoseconds end in 2262. None for any other text or an impossible date.
std::optional<std::chrono::sys_seconds> parseScheduleTime(std::string_view text);
// The wall clock (wall_clock::now) rounded down to whole seconds. A schedule time is compared with
// this, never converted to the clock's nanoseconds, which overflow after 2262.
std::chrono::sys_seconds scheduleClockNow();

}  // namespace cvm
