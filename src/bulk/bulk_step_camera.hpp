#pragma once
// The camera of a bulk step, or nothing when it has no stored record (the step then sends nothing and
// fails).
#include <optional>

#include "bulk/bulk_run.hpp"

namespace cvm {

Task<std::optional<CameraTarget>> bulkCamera(const BulkRun& run);

}  // namespace cvm
