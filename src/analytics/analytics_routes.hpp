#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// The 56 routes of detection and analytics: tamper and blur alarms, object tracking engines, rules
// and classifications, audio detection, redaction, face and motion detection.
void registerAnalyticsRoutes(RouteTable& table);

}  // namespace cvm
