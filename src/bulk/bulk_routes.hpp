#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// The template store's five GET routes, the bulk run, the three POST routes of camera group names and
// the IR illuminator switch.
void registerBulkRoutes(RouteTable& table);

}  // namespace cvm
