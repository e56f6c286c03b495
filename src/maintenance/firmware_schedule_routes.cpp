// Firmware update types and scheduled updates: each route passes its parameters on, absent ones
// included, and answers the operation's result.
#include "maintenance/firmware_upgrade.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "maintenance/result_route.hpp"

namespace cvm {

void registerFirmwareScheduleRoutes(RouteTable& t) {
  using C = FirmwareUpgrade;
  t.get("/api/scheduledUpdate", resultRoute([](const Request& r) {
          return C::scheduleFirmwareUpdate(r.param("ipaddress"), r.param("mac"), r.param("dateTime"));
        }));
  t.get("/api/cancelFirmwareScheduleUpdate", resultRoute([](const Request& r) {
          return C::cancelScheduledFirmware(r.param("ipaddress"), r.param("mac"));
        }));
  t.get("/api/installFirmwareType", resultRoute([](const Request& r) {
          return C::installFirmwareWithType(r.param("ipaddress"), r.param("mac"), r.param("pgc"), r.param("type"));
        }));
}

}  // namespace cvm
