#pragma once
// The bulk run: one stored template applied to one camera, answered with a report of every setting.
#include <string>
#include <vector>

#include "bulk/bulk_list.hpp"
#include "bulk/model/bulk_config_data.hpp"
#include "core/routes/reply.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace cvm {

class BulkConfiguration {
 public:
  // Runs the template's menus against the camera in their fixed order, one step at a time. A step's
  // failure fails its keys only; the reply is 200 either way and tells the outcomes apart by "status".
  static Task<Reply> performBulkConfiguration(BulkConfigData data, std::string ip, std::string mac);

  static bool _checkFeature(const std::optional<std::vector<std::string>>& features, std::string_view name,
                            bool present);
  // {"status": true, "ip_address", "bulkReportMap"}
  static Reply successResponse(const std::string& ip, Json report);
  // {"status": false, "ip_address", "failed_operations" (member names), "bulkReportMap"}
  static Reply errorResponseWithDetails(const std::string& ip, const std::vector<BulkList>& failed, Json report);
};

}  // namespace cvm
