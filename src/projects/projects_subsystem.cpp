#include "projects/projects_subsystem.hpp"

#include "projects/account_stores.hpp"
#include "projects/project_storage_routes.hpp"
#include "projects/projects_routes.hpp"

namespace cvm {

Subsystem projectsSubsystem() {
  Subsystem s;
  s.name = "projects";
  s.routes = [](RouteTable& t) {
    registerProjectsRoutes(t);
    registerProjectStorageRoutes(t);
  };
  s.onFirstServerStart = openProjectRecordStores;
  s.shutdown = []() -> Task<void> {
    closeProjectRecordStores();
    co_return;
  };
  return s;
}

}  // namespace cvm
