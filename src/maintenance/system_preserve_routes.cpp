// Camera logs, backup and restore, reboot and factory reset.
#include "maintenance/maintenance_routes.hpp"
#include "maintenance/result_route.hpp"
#include "maintenance/system_preserve.hpp"

namespace cvm {

void registerSystemPreserveRoutes(RouteTable& t) {
  using C = SystemPreserve;
  t.get("/api/downloadKAPILog", resultRoute([](const Request&) { return C::downloadKAPILogs(); }));
  t.get("/api/getLog", resultRoute([](const Request& r) {
          return C::getLogs(paramOrEmpty(r, "mac"), paramOrEmpty(r, "logType"), paramOrEmpty(r, "imageSourceId"),
                            paramOrEmpty(r, "selectAll"));
        }));
  t.get("/api/backUp", cameraRoute([](CameraTarget c, const Request&) { return C::backUp(std::move(c)); }));
  t.post("/api/reStore", cameraRoute([](CameraTarget c, const Request& r) { return C::reStore(r, std::move(c)); }),
         kCameraFileUpload);
  t.get("/api/reBoot", cameraRoute([](CameraTarget c, const Request&) { return C::reBoot(std::move(c)); }));
  // The reset looks for the record itself: without one it answers "no record".
  t.get("/api/reSet", cameraRoute([](CameraTarget c, const Request& r) {
          return C::reSet(std::move(c), r.require("preserve_ip_enabled"));
        }, TargetRules{.login = LoginFrom::none}));
}

}  // namespace cvm
