#pragma once
// The two pass-through reads of a camera URL that the browser names: /api/getStreaming (a snapshot,
// with the camera's content type) and /api/getDataOnvif (a data document, as "application/json").
#include "core/routes/route_table.hpp"

namespace cvm {

void registerCameraPassThroughRoutes(RouteTable& table);

}  // namespace cvm
