#pragma once
// The routes of one camera's picture, exposure, stream and lens settings (VideoConfiguration).
#include "core/routes/route_table.hpp"

namespace cvm {

void registerVideoConfigurationRoutes(RouteTable& t);

}  // namespace cvm
