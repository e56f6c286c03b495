#include "discovery/discovery_subsystem.hpp"

namespace cvm {

Subsystem discoverySubsystem() {
  Subsystem s;
  s.name = "discovery";
  s.routes = registerDiscoveryRoutes;
  return s;
}

}  // namespace cvm
