#pragma once
// The project report: the browser posts its list of cameras, every readable one is read whole, and
// the answer is one PDF of them (camera_pdf_report).
#include <optional>
#include <string>

#include "core/camera/camera_models.hpp"
#include "core/camera/camera_result.hpp"
#include "core/routes/reply.hpp"
#include "core/routes/route_table.hpp"
#include "util/runtime.hpp"

namespace cvm {

class ProjectReport {
 public:
  // 200 with the PDF shown inline, or the plain-text 500 "Failed to generate ZIP: <error>".
  // The body is the request's, which outlives the call.
  static Task<Reply> getProjectStorageReport(std::string_view body);
  // Every setting of the camera at the URL; nothing when it does not answer 200 or its reply is not
  // text.
  static Task<std::optional<OrderedPairs>> getCameraDetail(std::string url, std::string mac);
  // "<base URL of the stored record>/element.cgi?action=read&group=*"; throws when the camera has no
  // stored record or the address is not an IP literal.
  static Task<std::string> projectStorageReportUrl(std::string mac, std::string address);
};

void registerProjectReportRoutes(RouteTable& table);

}  // namespace cvm
