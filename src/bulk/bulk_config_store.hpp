#pragma once
// The stored bulk templates: the settings key "bulkConfigData" holds a JSON array of strings, each the
// JSON text of one template. A template's index is its position in that array, counted over every
// entry, readable or not, by every operation. An entry that no longer reads as a template (an import
// from another version, say) is never shown, but stays as it is when the list is written back.
// The list is read, changed and written out off the loop; only the settings store's write is awaited
// on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bulk/model/bulk_config_data.hpp"
#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

class BulkConfigStore {
 public:
  // A template's JSON text as a request gives it, and the number of stored entries, are bounded so
  // that a change of the list stays quick; beyond them a change is refused.
  static constexpr std::size_t kMaxTemplateText = 64 * 1024;
  static constexpr std::size_t kMaxTemplates = 200;
  // 400 {"status": false, "error": <which bound>}.
  static Reply templateTooLarge();
  static Reply tooManyTemplates();

  // The stored templates that read as templates, in stored order; never fails.
  static Task<std::vector<BulkConfigData>> retrieveBulkConfigList();
  // The template at that stored position; none when nothing is stored or the index is out of range.
  // Throws when the stored value is not an array of strings or the entry does not read.
  static Task<std::optional<BulkConfigData>> getBulkConfigData(std::int64_t index);
  // Appends the template unless a stored template has the same name (names compared exactly; two
  // templates without a name count as equal). Answers the route's reply.
  static Task<Reply> storeBulkConfigList(BulkConfigData data);
  // Replaces the template at that stored position. Throws when there is none there (std::out_of_range)
  // and when the stored value is not an array of strings; nothing is written then.
  static Task<void> updateBulkConfigList(BulkConfigData data, std::int64_t index);
  // Removes the entry at that stored position; an index out of range does nothing. Throws when the
  // stored value is not an array of strings.
  static Task<void> deleteBulkConfigData(std::int64_t index);
};

}  // namespace cvm
