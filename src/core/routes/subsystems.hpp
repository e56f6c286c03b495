#pragma once
// What a subsystem brings to the running program. Each subsystem folder exports one Subsystem; the
// composition root (src/app) lists them once before start-up, and the core calls what they bring
// without naming any of them.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/routes/route_table.hpp"
#include "util/runtime.hpp"

namespace cvm {

using AsyncStep = std::function<Task<void>()>;

// The export timers of one kind of stored schedule.
struct ExportTimers {
  AsyncStep weekly, monthly, yearly;
};

struct Subsystem {
  std::string name;
  // Its routes on the REST interface.
  std::function<void(RouteTable&)> routes;
  // Started once at start-up without waiting for them (each with a name for the console).
  std::vector<std::pair<std::string, AsyncStep>> startupJobs;
  // The export timers that start-up restores for each kind of stored schedule with tasks.
  std::optional<ExportTimers> exportTimers;
  // Runs on the web service's first successful start, before its routes are registered.
  AsyncStep onFirstServerStart;
  // Runs when the program ends, before the loop stops.
  AsyncStep shutdown;

  // A subsystem that brings routes only.
  static Subsystem withRoutes(std::string name, std::function<void(RouteTable&)> routes) {
    Subsystem s;
    s.name = std::move(name);
    s.routes = std::move(routes);
    return s;
  }
};

// Sets the program's subsystems (the composition root, before start-up; tests as they need).
void useSubsystems(std::vector<Subsystem> subsystems);
const std::vector<Subsystem>& subsystems();

// Every subsystem's routes, in the order the subsystems were listed.
void registerSubsystemRoutes(RouteTable& table);

}  // namespace cvm
