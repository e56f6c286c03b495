#pragma once
// The composition root: the program's subsystems, listed once, and the application's entry.
#include <string>
#include <vector>

#include "core/routes/subsystems.hpp"

namespace cvm {

// Every subsystem of the program, in the order their routes and jobs are taken.
std::vector<Subsystem> programSubsystems();
// Lists the subsystems, then runs the application (appMain) with the program's arguments.
int runApplication(std::vector<std::string> arguments);

}  // namespace cvm
