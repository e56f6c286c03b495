// Firmware download, installation and the download state: each route passes its parameters on, absent
// ones included, and answers the operation's result.
#include "maintenance/firmware_upgrade.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "maintenance/result_route.hpp"

namespace cvm {

void registerFirmwareDownloadRoutes(RouteTable& t) {
  using C = FirmwareUpgrade;
  // The image travels in the request body, so this route is a coroutine with a BodyRule of its own
  // instead of a resultRoute. The size limit and the check at the head apply apart from the
  // handler, and uploadFailure words their refusals.
  t.post("/api/upload", [](const Request& r, std::span<const std::string>) -> Task<Reply> {
    // The MAC address goes first here, while the routes below pass the address first. Both values
    // come from r.param, so swapping them would still compile.
    co_return co_await C::firmwareManualUploadUsingKAPI(r, r.param("mac"), r.param("ipaddress"));
  }, BodyRule::upload(kCameraFileUpload.limit, C::refuseKapiUploadAtHead, C::uploadFailure));
  t.get("/api/downloadFirmwareFile", resultRoute([](const Request& r) {
          return C::downloadFirmware(r.param("ipaddress"), r.param("mac"), r.param("pgc"));
        }));
  t.get("/api/installFirmware", resultRoute([](const Request& r) {
          return C::installFirmware(r.param("ipaddress"), r.param("mac"), r.param("pgc"));
        }));
  t.get("/api/downloadAndInstall", resultRoute([](const Request& r) {
          return C::downloadInstall(r.param("ipaddress"), r.param("mac"), r.param("pgc"));
        }));
  // The state is looked up by MAC address alone.
  t.get("/api/installStatus", resultRoute([](const Request& r) { return C::getInstallStatus(r.param("mac")); }));
  t.get("/api/resetFirmwareDownloadStatus", resultRoute([](const Request& r) {
          return C::resetFirmwareDownloadStatus(r.param("ipaddress"), r.param("mac"), r.param("pgc"));
        }));
}

}  // namespace cvm
