#pragma once
// Events, actions and recording: what this subsystem brings to the program.
#include "core/routes/subsystems.hpp"

namespace cvm {

Subsystem eventsSubsystem();

}  // namespace cvm
