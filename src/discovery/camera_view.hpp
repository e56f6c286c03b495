#pragma once
// What the browser's camera view shows of one camera besides its picture: the lens zoom position, the
// picture's orientation, the role of the tool's login and the address of the camera's own snapshot.
// The operations are DeviceDiscovery's (camera_view.cpp); these are their values and readers.
#include <optional>
#include <string>
#include <string_view>

#include "core/camera/camera_result.hpp"
#include "core/routes/reply.hpp"
#include "core/routes/route_table.hpp"

namespace cvm {

struct ZoomValue {
  std::optional<std::string> zoom;  // none: the camera's status has no "zoom" line
};
struct UserRole {
  std::optional<std::string> user, level;
};
struct SnapshotAddress {
  std::string url;
};

// 200 {"status": true, "zoom": <value or null>} / {"status": true, "user": …, "level": …} /
// {"status": true, "snapshot_url": …}; a failure is 500 {"status": false, "error": <text>}.
Reply toReply(const Result<ZoomValue>& result);
Reply toReply(const Result<UserRole>& result);
Reply toReply(const Result<SnapshotAddress>& result);

// An account record "user=…,level=…": pairs separated by ",", not by line ends.
UserRole readUserRole(std::string_view body);
// The value of the first line that, trimmed, begins "Snapshot.<id>.URL="; none when that line has no
// value. Later lines are not looked at.
std::optional<std::string> snapshotUrlOf(std::string_view body, std::string_view snapshotId);

// The zoom, orientation, role and snapshot routes; registerDiscoveryRoutes adds them.
void registerCameraViewRoutes(RouteTable& t);

}  // namespace cvm
