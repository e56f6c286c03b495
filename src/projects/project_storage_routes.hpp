#pragma once
// The routes of project export and import and of scheduled exports.
#include "core/routes/route_table.hpp"

namespace cvm {

void registerProjectStorageRoutes(RouteTable& table);

}  // namespace cvm
