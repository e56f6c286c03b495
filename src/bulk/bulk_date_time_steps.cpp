#include "bulk/bulk_run.hpp"

namespace cvm::bulk_steps {

Task<void> dateTimeMenu(BulkRun&) { co_return; }

}  // namespace cvm::bulk_steps
