#pragma once
// Projects, reports, schedules and accounts: what this subsystem brings to the program.
#include "core/routes/subsystems.hpp"

namespace cvm {

Subsystem projectsSubsystem();

}  // namespace cvm
