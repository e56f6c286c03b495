// The zoom, orientation, user-role and snapshot-address routes. The first five require "ipaddress"
// but reach the camera at the address kept in its record.
#include "core/camera/camera_reply.hpp"
#include "discovery/camera_view.hpp"
#include "discovery/device_discovery.hpp"

namespace cvm {
namespace {

using D = DeviceDiscovery;

// Binds GET paths to the DeviceDiscovery operations. Five of them go through cameraRoute, which
// hands the lambda a CameraTarget; the lambda adds the query values the operation needs and
// returns its task. The snapshot route takes everything from the path instead, and turns the
// result into a reply itself.
Task<Reply> snapshotAddress(const Request&, std::span<const std::string> params) {
  std::string cameraip = percentDecode(params[0], false);
  std::string mac = percentDecode(params[1], false);
  std::string snapshotId = percentDecode(params[2], false);
  auto result = co_await D::getSnapshotImage(std::move(cameraip), std::move(mac), std::move(snapshotId));
  co_return toReply(result);
}

}  // namespace

void registerCameraViewRoutes(RouteTable& t) {
  t.get("/api/camaraSettingZoomValue/", cameraRoute([](CameraTarget c, const Request& r) {
          return D::getCameraZoomValue(std::move(c), r.require("imageSourceId"));
        }));
  // A GET that changes the camera: it moves the zoom to "value".
  t.get("/api/camaraSettingZoom/", cameraRoute([](CameraTarget c, const Request& r) {
          return D::getCameraZoomSetting(std::move(c), r.require("value"), r.require("imageSourceId"));
        }));
  t.get("/api/getFlipAndMirror/", cameraRoute([](CameraTarget c, const Request& r) {
          return D::getCameraFlipAndMirror(std::move(c), r.require("imageSourceId"));
        }));
  t.get("/api/camaraSetting/", cameraRoute([](CameraTarget c, const Request& r) {
          return D::getCameraSetting(std::move(c), r.require("type"), r.require("imageSourceId"));
        }));
  t.get("/api/getUserRole/", cameraRoute([](CameraTarget c, const Request&) { return D::getUserRole(std::move(c)); }));
  // The handler reads its values by position: 0 is cameraip, 1 mac, 2 snapshotId. Reordering the
  // placeholders needs the same change in snapshotAddress.
  t.get("/api/getData/<cameraip>/<mac>/<snapshotId>", snapshotAddress);
}

}  // namespace cvm
