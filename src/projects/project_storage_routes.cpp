/*
 * Connects the project URLs to their work: the two GET handlers turn a list of records into a JSON
 * reply, and the POST handlers pass the request's body on and return the callee's Reply as it is.
 */
#include "projects/project_storage_routes.hpp"

#include "projects/project_storage.hpp"
#include "projects/scheduled_export.hpp"

namespace cvm {
namespace {

using Params = std::span<const std::string>;

Task<Reply> deviceData(const Request&, Params) {
  std::vector<Json> records = co_await ProjectStorage::discoverAllCameras();
  co_return Reply::json(Json(std::move(records)));
}

Task<Reply> bulkTemplateData(const Request&, Params) {
  std::vector<Json> templates = co_await ProjectStorage::getBulkTemplate();
  co_return Reply::json(Json(std::move(templates)));
}

// The body goes on as a view, not a copy, so the request must stay in place until the awaited
// export has finished.
Task<Reply> exportEncrypt(const Request& r, Params) { co_return co_await ProjectStorage::getExportEncrypted(r.body); }

Task<Reply> importFile(const Request& r, Params) {
  // A missing header counts as the empty password.
  std::string password(r.headers.get("password").value_or(""));
  co_return co_await ProjectStorage::getImportEncrypted(r.body, std::move(password));
}

Task<Reply> importedData(const Request& r, Params) { co_return co_await ProjectStorage::importedAfterDecryption(r.body); }

Task<Reply> scheduleExportRoute(const Request& r, Params) { co_return co_await scheduleExport(r.body); }

Task<Reply> cancelScheduleRoute(const Request& r, Params) { co_return co_await cancelSchedule(r.body); }

}  // namespace

void registerProjectStorageRoutes(RouteTable& t) {
  t.get("/api/deviceData", deviceData);
  t.get("/api/bulkTemplateData", bulkTemplateData);
  // The three routes that carry a whole project are registered with kProjectBody, whose limit is
  // kMaxProjectBytes; the two schedule routes are registered without it.
  t.post("/api/exportEncryptUrl", exportEncrypt, kProjectBody);
  t.post("/api/importFile", importFile, kProjectBody);
  t.post("/api/getImportedData", importedData, kProjectBody);
  t.post("/api/scheduleExport", scheduleExportRoute);
  t.post("/api/cancelSchedule", cancelScheduleRoute);
}

}  // namespace cvm
