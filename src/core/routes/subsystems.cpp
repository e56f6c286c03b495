/*
 * Keeps the program's one list of subsystems, replaced whole by each useSubsystems() call, and
 * lets those that bring routes enter them in list order.
 */
#include "core/routes/subsystems.hpp"

namespace cvm {
namespace {

std::vector<Subsystem>& registry() {
  static std::vector<Subsystem> list;
  return list;
}

}  // namespace

void useSubsystems(std::vector<Subsystem> subsystems) { registry() = std::move(subsystems); }

const std::vector<Subsystem>& subsystems() { return registry(); }

void registerSubsystemRoutes(RouteTable& table) {
  for (const auto& s : registry())
    if (s.routes) s.routes(table);
}

}  // namespace cvm
