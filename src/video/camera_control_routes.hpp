#pragma once
// The on-screen display, movement, naming and audio routes of one camera.
#include "core/routes/route_table.hpp"

namespace cvm {

void registerCameraControlRoutes(RouteTable& t);

}  // namespace cvm
