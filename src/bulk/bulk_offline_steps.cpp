#include "bulk/bulk_run.hpp"

namespace cvm::bulk_steps {

Task<void> offlineRecordingMenu(BulkRun&) { co_return; }

Task<void> corridorSteps(BulkRun&) { co_return; }

}  // namespace cvm::bulk_steps
