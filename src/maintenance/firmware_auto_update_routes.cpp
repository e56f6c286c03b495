// The camera's automatic firmware update and its firmware detail.
#include "core/camera/camera_reply.hpp"
#include "core/camera/common_utils.hpp"
#include "maintenance/firmware_auto_update.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "maintenance/result_route.hpp"

namespace cvm {

void registerFirmwareAutoUpdateRoutes(RouteTable& t) {
  using C = FirmwareAutoUpdate;
  // The handlers below capture these rules by copy, as they run after this function has returned.
  const TargetRules rules{MissingAnswer::invalidParameter, LoginFrom::record};

  // A failed exchange, or a camera without a record, is the plain-text 500.
  t.get("/api/updateCloudUpgrade", [rules](const Request& r, std::span<const std::string>) -> Task<Reply> {
    // Read before the camera, so a missing switch value is reported ahead of a missing address or
    // MAC.
    std::string value = r.require("autoUpgradeEnable", MissingAnswer::invalidParameter);
    CameraTarget camera = co_await CameraTarget::read(r, rules);
    Result<AutoUpgradeWrite> written = co_await C::updateAutoUpgradeEnable(std::move(camera), std::move(value));
    if (written.isError()) {
      logFailure(written.fault());
      // The toReply for a write covers only an answered request, so a failure leaves as an
      // exception.
      throw CustomError(written.error());
    }
    co_return toReply(written.value());
  });
  t.get("/api/getFirmwareAutoUpgradeDetail",
        cameraRoute([](CameraTarget c, const Request&) { return C::getAutoUpgradeDetail(std::move(c)); }, rules));
  // param leaves a missing value as none, and getFirmwareDetail turns that into its own "invalid
  // parameter" failure, which gets the usual prefix.
  t.get("/api/getFirmwareDetail", resultRoute([](const Request& r) {
          return C::getFirmwareDetail(r.param("ipaddress"), r.param("mac"), r.param("checkUpdate"));
        }));
}

}  // namespace cvm
