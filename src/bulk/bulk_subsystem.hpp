#pragma once
// Bulk configuration: what this subsystem brings to the program.
#include "core/routes/subsystems.hpp"

namespace cvm {

Subsystem bulkSubsystem();

}  // namespace cvm
