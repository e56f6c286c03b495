#pragma once
// Security, time, maintenance and firmware: what this subsystem brings to the program.
#include "core/routes/subsystems.hpp"

namespace cvm {

Subsystem maintenanceSubsystem();

}  // namespace cvm
