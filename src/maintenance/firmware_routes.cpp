#include "core/camera/camera_reply.hpp"
#include "core/camera/common_utils.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "onvif/onvif_configuration.hpp"

namespace cvm {

void registerFirmwareRoutes(RouteTable& t) {
  // The camera names the upload address over ONVIF; any failure until then is "Invalid parameter".
  t.post("/api/uploadFirmwareUpgrade", [](const Request& r, std::span<const std::string>) -> Task<Reply> {
    // A camera that is being sent firmware is not told to expect another image (asked at the head,
    // and again here: another upload may have begun while this one's image arrived).
    if (const auto mac = r.param("mac"); mac && FirmwareUpgrade::takesFirmware(*mac))
      co_return FirmwareUpgrade::uploadFailure(404, FirmwareUpgrade::kUploadRunning);
    std::optional<std::string> url;
    try {
      CameraTarget camera = co_await CameraTarget::read(r, FirmwareUpgrade::kOnvifUploadTarget);
      url = co_await OnvifConfiguration::firmwareUploadAddress(std::move(camera));
    } catch (const std::exception& e) {
      logFailure(onvifFailure(e));
    }
    if (!url) co_return CommonUtils::invalidParameter();
    co_return co_await FirmwareUpgrade::firmwareManualUpload(r, r.param("mac"), r.param("ipaddress"), *url);
  }, BodyRule::upload(kCameraFileUpload.limit, FirmwareUpgrade::refuseOnvifUploadAtHead, FirmwareUpgrade::uploadFailure));
}

}  // namespace cvm
