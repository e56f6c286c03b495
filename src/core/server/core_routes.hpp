#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// The routes that the application core answers itself; the web service registers them before the
// subsystems' routes.
void registerCoreRoutes(RouteTable& table);

// The whole table of a start of the web service: the core's routes, then every listed subsystem's.
void registerAllRoutes(RouteTable& table);

}  // namespace cvm
