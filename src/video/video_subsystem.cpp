#include "video/video_subsystem.hpp"

#include "video/video_routes.hpp"

namespace cvm {

Subsystem videoSubsystem() {
  Subsystem s;
  s.name = "video";
  s.routes = [](RouteTable& t) { registerVideoRoutes(t); };
  return s;
}

}  // namespace cvm
