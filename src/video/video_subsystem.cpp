/*
 * Registers the video routes under the subsystem name "video".
 */
#include "video/video_subsystem.hpp"

#include "video/video_routes.hpp"

namespace cvm {

Subsystem videoSubsystem() {
  return Subsystem::withRoutes("video", [](RouteTable& t) { registerVideoRoutes(t); });
}

}  // namespace cvm
