/*
 * Bundles the maintenance routes and two start-up jobs into one Subsystem value. Building it runs
 * none of them: the route lambda waits to be given a RouteTable, and each job is a callable that
 * creates its task when it is invoked.
 */
#include "maintenance/maintenance_subsystem.hpp"

#include "maintenance/certificate_manager.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "maintenance/maintenance_routes.hpp"

namespace cvm {

Subsystem maintenanceSubsystem() {
  Subsystem s;
  s.name = "maintenance";
  s.routes = [](RouteTable& t) {
    registerDateAndTimeRoutes(t);
    registerFirmwareRoutes(t);
    registerFirmwareAutoUpdateRoutes(t);
    registerFirmwareDownloadRoutes(t);
    registerFirmwareScheduleRoutes(t);
    registerSystemPreserveRoutes(t);
    registerSecurityRoutes(t);
    registerDeviceUserRoutes(t);
  };
  s.startupJobs.emplace_back("firmware schedules", [] { return FirmwareUpgrade::startScheduledFirmwareUpdate(); });
  s.startupJobs.emplace_back("camera certificate renewal",
                              [] { return CertificateManager::keepWatchingCertificateRenewal(); });
  return s;
}

}  // namespace cvm
