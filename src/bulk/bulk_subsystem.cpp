/*
 * Builds the "bulk" subsystem from its name and its route registration function.
 */
#include "bulk/bulk_subsystem.hpp"

#include "bulk/bulk_routes.hpp"

namespace cvm {

Subsystem bulkSubsystem() { return Subsystem::withRoutes("bulk", registerBulkRoutes); }

}  // namespace cvm
