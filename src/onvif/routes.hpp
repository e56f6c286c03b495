#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// The 26 routes of ONVIF access.
void registerOnvifRoutes(RouteTable& table);

}  // namespace cvm
