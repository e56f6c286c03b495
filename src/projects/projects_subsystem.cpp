/*
 * Builds one Subsystem value whose hooks register routes, open the record stores, start the export
 * timers and shut both down. Calling it opens and starts nothing: the work sits in callables that
 * run when they are invoked.
 */
#include "projects/projects_subsystem.hpp"

#include "projects/account_stores.hpp"
#include "projects/project_storage_routes.hpp"
#include "projects/projects_routes.hpp"
#include "projects/scheduled_export.hpp"

namespace cvm {

Subsystem projectsSubsystem() {
  Subsystem s;
  s.name = "projects";
  s.routes = [](RouteTable& t) {
    registerProjectsRoutes(t);
    registerProjectStorageRoutes(t);
  };
  s.onFirstServerStart = openProjectRecordStores;
  s.exportTimers = ExportTimers{[] { return ExportScheduler::initializeTimers(ScheduleKind::weekly); },
                                [] { return ExportScheduler::initializeTimers(ScheduleKind::monthly); },
                                [] { return ExportScheduler::initializeTimers(ScheduleKind::yearly); }};
  s.shutdown = []() -> Task<void> {
    // The timers stop first, while the stores are still open.
    ExportScheduler::stopAll();
    closeProjectRecordStores();
    co_return;
  };
  return s;
}

}  // namespace cvm
