#pragma once
// The routes of the video subsystem.
#include <string>

#include "core/routes/route_table.hpp"
#include "video/webrtc_streaming.hpp"

namespace cvm {

// `relayControl`: the relay's control interface (tests give a fake's).
void registerVideoRoutes(RouteTable& t, std::string relayControl = kRelayControl);

}  // namespace cvm
