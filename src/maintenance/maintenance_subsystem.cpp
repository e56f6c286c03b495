#include "maintenance/maintenance_subsystem.hpp"

#include "maintenance/maintenance_routes.hpp"

namespace cvm {

Subsystem maintenanceSubsystem() {
  Subsystem s;
  s.name = "maintenance";
  s.routes = [](RouteTable& t) {
    registerDateAndTimeRoutes(t);
    registerFirmwareRoutes(t);
    registerFirmwareDownloadRoutes(t);
    registerSystemPreserveRoutes(t);
    registerSecurityRoutes(t);
    registerDeviceUserRoutes(t);
  };
  return s;
}

}  // namespace cvm
