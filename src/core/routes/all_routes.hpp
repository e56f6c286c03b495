#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// The routes of subsystem 1 (the application core).
void registerCoreRoutes(RouteTable& table);
// Every route of the REST interface, subsystem by subsystem.
void registerAllRoutes(RouteTable& table);

}  // namespace cvm
