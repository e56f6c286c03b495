/*
 * Fills one route table by calling the subsystems' registration functions in turn, the core routes
 * first.
 */
#include "core/routes/all_routes.hpp"

#include "maintenance/maintenance_routes.hpp"
#include "onvif/routes.hpp"

namespace cvm {

void registerAllRoutes(RouteTable& table) {
  registerCoreRoutes(table);
  registerOnvifRoutes(table);
  registerDateAndTimeRoutes(table);
  registerFirmwareRoutes(table);
}

}  // namespace cvm
