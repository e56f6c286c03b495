/*
 * Wraps the registration of the detection and analytics routes in a named Subsystem.
 */
#include "analytics/analytics_subsystem.hpp"

#include "analytics/analytics_routes.hpp"

namespace cvm {

Subsystem analyticsSubsystem() {
  return Subsystem::withRoutes("analytics", [](RouteTable& t) { registerAnalyticsRoutes(t); });
}

}  // namespace cvm
