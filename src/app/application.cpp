/*
 * Gathers the subsystems into one list and starts the application with it; the list's order
 * matters, as routes and jobs are taken in it.
 */
#include "app/application.hpp"

#include "analytics/analytics_subsystem.hpp"
#include "bulk/bulk_subsystem.hpp"
#include "discovery/discovery_subsystem.hpp"
#include "events/events_subsystem.hpp"
#include "core/startup/app_main.hpp"
#include "maintenance/maintenance_subsystem.hpp"
#include "onvif/onvif_subsystem.hpp"
#include "projects/projects_subsystem.hpp"
#include "video/video_subsystem.hpp"

namespace cvm {

std::vector<Subsystem> programSubsystems() {
  return {onvifSubsystem(),       discoverySubsystem(), videoSubsystem(),
          analyticsSubsystem(),   maintenanceSubsystem(), eventsSubsystem(),
          bulkSubsystem(),        projectsSubsystem()};
}

// The list has to be handed over before appMain, which runs the application on it.
int runApplication(std::vector<std::string> arguments) {
  useSubsystems(programSubsystems());
  return appMain(std::move(arguments));
}

}  // namespace cvm
