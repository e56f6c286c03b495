#pragma once
// ONVIF access: what this subsystem brings to the program.
#include "core/routes/subsystems.hpp"

namespace cvm {

Subsystem onvifSubsystem();

}  // namespace cvm
