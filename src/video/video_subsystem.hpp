#pragma once
// Video, picture, audio, on-screen display and live view: what this subsystem brings to the program.
#include "core/routes/subsystems.hpp"

namespace cvm {

Subsystem videoSubsystem();

}  // namespace cvm
