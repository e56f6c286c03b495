#pragma once
// The routes of the tool's users, security profiles, feedback mail and update check.
#include "core/routes/route_table.hpp"

namespace cvm {

void registerProjectsRoutes(RouteTable& table);

}  // namespace cvm
