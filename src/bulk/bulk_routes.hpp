#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// The template store's five GET routes and the three POST routes of camera group names.
void registerBulkRoutes(RouteTable& table);

}  // namespace cvm
