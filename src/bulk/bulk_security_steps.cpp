#include "bulk/bulk_run.hpp"

namespace cvm::bulk_steps {

Task<void> securityMenu(BulkRun&) { co_return; }

Task<void> portSteps(BulkRun&) { co_return; }

}  // namespace cvm::bulk_steps
