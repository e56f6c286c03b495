/*
 * Ties the name "discovery" to the function that registers its routes.
 */
#include "discovery/discovery_subsystem.hpp"

namespace cvm {

Subsystem discoverySubsystem() { return Subsystem::withRoutes("discovery", registerDiscoveryRoutes); }

}  // namespace cvm
