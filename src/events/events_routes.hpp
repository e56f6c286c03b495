#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// Event actions, alarm inputs and outputs.
void registerEventActionRoutes(RouteTable& table);
// The e-mail, FTP and network-share targets and the snapshot settings.
void registerEventTargetRoutes(RouteTable& table);
// Event recording and the memory card.
void registerRecordingRoutes(RouteTable& table);

}  // namespace cvm
