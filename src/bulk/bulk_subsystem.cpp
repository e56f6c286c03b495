#include "bulk/bulk_subsystem.hpp"

#include "bulk/bulk_routes.hpp"

namespace cvm {

Subsystem bulkSubsystem() {
  Subsystem s;
  s.name = "bulk";
  s.routes = registerBulkRoutes;
  return s;
}

}  // namespace cvm
