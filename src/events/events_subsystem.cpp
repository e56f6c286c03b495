/*
 * Registers the action, target and recording routes on one table, as the subsystem named "events".
 */
#include "events/events_subsystem.hpp"

#include "events/events_routes.hpp"

namespace cvm {

Subsystem eventsSubsystem() {
  return Subsystem::withRoutes("events", [](RouteTable& t) {
    registerEventActionRoutes(t);
    registerEventTargetRoutes(t);
    registerRecordingRoutes(t);
  });
}

}  // namespace cvm
