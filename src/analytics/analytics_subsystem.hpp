#pragma once
// Detection and analytics: what this subsystem brings to the program.
#include "core/routes/subsystems.hpp"

namespace cvm {

Subsystem analyticsSubsystem();

}  // namespace cvm
