/*
 * Hands the program the ONVIF routes as a subsystem named "onvif".
 */
#include "onvif/onvif_subsystem.hpp"

#include "onvif/routes.hpp"

namespace cvm {

Subsystem onvifSubsystem() { return Subsystem::withRoutes("onvif", registerOnvifRoutes); }

}  // namespace cvm
