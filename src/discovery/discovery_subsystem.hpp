#pragma once
// Discovery and network: finding cameras, identifying them, the host's ARP table.
#include "core/routes/subsystems.hpp"

namespace cvm {

Subsystem discoverySubsystem();
void registerDiscoveryRoutes(RouteTable& table);
// A camera's network, DHCP and IPv6 settings; registerDiscoveryRoutes adds them.
void registerNetworkSettingRoutes(RouteTable& table);

}  // namespace cvm
