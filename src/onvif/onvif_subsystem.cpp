#include "onvif/onvif_subsystem.hpp"

#include "onvif/routes.hpp"

namespace cvm {

Subsystem onvifSubsystem() {
  Subsystem s;
  s.name = "onvif";
  s.routes = registerOnvifRoutes;
  return s;
}

}  // namespace cvm
