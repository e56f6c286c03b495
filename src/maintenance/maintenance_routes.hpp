#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// The routes of security, time, maintenance and firmware, as far as they are built.
void registerDateAndTimeRoutes(RouteTable& table);
// The manual firmware upload to the address that the camera names over ONVIF.
void registerFirmwareRoutes(RouteTable& table);

}  // namespace cvm
