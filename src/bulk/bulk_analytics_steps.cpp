#include "bulk/bulk_run.hpp"

namespace cvm::bulk_steps {

Task<void> analyticsMenu(BulkRun&) { co_return; }

}  // namespace cvm::bulk_steps
