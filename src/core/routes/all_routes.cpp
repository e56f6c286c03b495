#include "core/routes/all_routes.hpp"

namespace cvm {

void registerAllRoutes(RouteTable& table) {
  registerCoreRoutes(table);
}

}  // namespace cvm
