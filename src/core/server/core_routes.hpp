#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// The routes that the application core answers itself; the web service registers them before the
// subsystems' routes.
void registerCoreRoutes(RouteTable& table);

}  // namespace cvm
