#include "core/camera/camera_reply.hpp"
#include "core/camera/common_utils.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "onvif/onvif_configuration.hpp"

namespace cvm {

void registerFirmwareRoutes(RouteTable& t) {
  // The camera names the upload address over ONVIF; any failure until then is "Invalid parameter".
  t.post("/api/uploadFirmwareUpgrade", [](const Request& r, std::span<const std::string>) -> Task<Reply> {
    // A camera that is being sent firmware is not told to expect another image.
    if (const auto mac = r.param("mac"); mac && FirmwareUpgrade::takesFirmware(*mac))
      co_return Reply::bytes(404, FirmwareUpgrade::kUploadRunning, kContentTypeJson);
    std::optional<std::string> url;
    try {
      const TargetRules rules{MissingAnswer::invalidParameter, LoginFrom::record, true};
      CameraTarget camera = co_await CameraTarget::read(r, rules);
      url = co_await OnvifConfiguration::firmwareUploadAddress(std::move(camera));
    } catch (const std::exception& e) {
      logFailure(onvifFailure(e));
    }
    if (!url) co_return CommonUtils::invalidParameter();
    co_return co_await FirmwareUpgrade::firmwareManualUpload(r, r.param("mac"), r.param("ipaddress"), *url);
  }, kCameraFileUpload);
}

}  // namespace cvm
