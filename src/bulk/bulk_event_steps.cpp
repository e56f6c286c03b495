#include "bulk/bulk_run.hpp"

namespace cvm::bulk_steps {

Task<void> eventsMenu(BulkRun&) { co_return; }

}  // namespace cvm::bulk_steps
