#include "projects/projects_subsystem.hpp"

#include "projects/account_stores.hpp"
#include "projects/projects_routes.hpp"

namespace cvm {

Subsystem projectsSubsystem() {
  Subsystem s;
  s.name = "projects";
  s.routes = registerProjectsRoutes;
  s.onFirstServerStart = openProjectRecordStores;
  s.shutdown = []() -> Task<void> {
    closeProjectRecordStores();
    co_return;
  };
  return s;
}

}  // namespace cvm
