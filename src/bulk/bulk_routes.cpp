#include "bulk/bulk_routes.hpp"

#include <stdexcept>

#include "bulk/bulk_config_store.hpp"
#include "bulk/bulk_configuration.hpp"
#include "bulk/bulk_group_name.hpp"
#include "bulk/bulk_video_configuration.hpp"
#include "bulk/json_text.hpp"
#include "util/console.hpp"

namespace cvm {
namespace {

using Params = std::span<const std::string>;

// The failures thrown here escape the handler: the server answers the plain-text 500.
std::int64_t indexParam(const Request& r) {
  const std::string text = r.require("index");
  auto index = parseDecimal(text);
  if (!index) throw std::invalid_argument("index is not a decimal integer: \"" + text + "\"");
  return *index;
}

// The template of the request, read off the loop; none when its text is beyond the bound.
Task<std::optional<BulkConfigData>> templateParam(const Request& r) {
  std::string text = r.require("bulk_config");
  if (text.size() > BulkConfigStore::kMaxTemplateText) co_return std::nullopt;
  auto read = [text = std::move(text)] { return BulkConfigData::fromJsonText(text); };
  BulkConfigData data = co_await runBlocking(std::move(read));
  co_return data;
}

// Replies that carry templates are written like the templates themselves (50.0 stays 50.0), off the
// loop: a list of templates is megabytes of text.
template <class Body>
Task<Reply> templateReply(Body makeBody) {
  auto write = [makeBody = std::move(makeBody)] { return writeJsonText(makeBody()); };
  std::string text = co_await runBlocking(std::move(write));
  co_return Reply::bytes(200, std::move(text), kContentTypeJson);
}

// A template carries camera passwords, and the server's line for a failed handler quotes the query.
// These routes therefore answer their failures with the same plain-text 500 themselves, with a console
// line that names the failure but not the query.
template <Task<Reply> (*handler)(const Request&)>
Task<Reply> withTemplate(const Request& r, Params) {
  try {
    co_return co_await handler(r);
  } catch (const std::exception& e) {
    console::error("{} /{} failed: {}", r.method, r.path, e.what());
    co_return Reply::text(500, "Internal Server Error");
  }
}

Task<Reply> saveBulkConfig(const Request& r) {
  std::optional<BulkConfigData> data = co_await templateParam(r);
  if (!data) co_return BulkConfigStore::templateTooLarge();
  co_return co_await BulkConfigStore::storeBulkConfigList(std::move(*data));
}

Task<Reply> updateBulkConfig(const Request& r) {
  std::optional<BulkConfigData> data = co_await templateParam(r);
  if (!data) co_return BulkConfigStore::templateTooLarge();
  const std::int64_t index = indexParam(r);
  co_await BulkConfigStore::updateBulkConfigList(std::move(*data), index);
  co_return Reply::json({{"status", true}});
}

// The checks run in this order, and any failure is the plain-text 500 before the camera is contacted:
// the template (present, JSON, an object, a template), then "ipaddress", then "mac".
Task<Reply> updateBulk(const Request& r) {
  std::optional<BulkConfigData> data = co_await templateParam(r);
  if (!data) throw std::length_error("the template is larger than a stored template may be");
  std::string ip = r.require("ipaddress");
  std::string mac = r.require("mac");
  co_return co_await BulkConfiguration::performBulkConfiguration(std::move(*data), std::move(ip), std::move(mac));
}

Task<Reply> getBulkConfig(const Request&, Params) {
  auto templates = co_await BulkConfigStore::retrieveBulkConfigList();
  auto body = [templates = std::move(templates)] {
    Json list = Json::array();
    for (const auto& data : templates) list.push_back(data.toJson());
    return Json{{"status", true}, {"bulkData", std::move(list)}};
  };
  co_return co_await templateReply(std::move(body));
}

Task<Reply> getBulkConfigIndex(const Request& r, Params) {
  const std::int64_t index = indexParam(r);
  auto data = co_await BulkConfigStore::getBulkConfigData(index);
  if (!data) throw std::out_of_range("no stored template at index " + std::to_string(index));
  auto body = [data = std::move(*data)] { return Json{{"status", true}, {"bulkData", data.toJson()}}; };
  co_return co_await templateReply(std::move(body));
}

Task<Reply> deleteBulkConfigIndex(const Request& r, Params) {
  const std::int64_t index = indexParam(r);
  co_await BulkConfigStore::deleteBulkConfigData(index);
  co_return Reply::json({{"status", true}});
}

// The body of a group route: a JSON object with the text "groupName". Throws std::invalid_argument.
Task<Json> groupBody(const Request& r) {
  Json body;
  try {
    body = co_await parseJsonBody(r.body);
  } catch (const JsonTextError& e) {
    throw std::invalid_argument(std::string("request body ") + e.what());
  }
  if (!body.is_object()) throw std::invalid_argument("request body is not a JSON object");
  auto name = body.find("groupName");
  if (name == body.end() || !name->is_string()) throw std::invalid_argument("\"groupName\" must be a text");
  co_return body;
}

Reply groupFailure(const std::exception& e) { return Reply::json({{"status", "error"}, {"message", e.what()}}, 500); }

Task<Reply> deleteGroupCount(const Request& r, Params) {
  Json body = co_await groupBody(r);
  const int count = co_await BulkGroupName::deleteGroupCount(body["groupName"].get<std::string>());
  co_return Reply::json({{"status", true}, {"affectedCount", count}});
}

Task<Reply> deleteGroupName(const Request& r, Params) {
  try {
    Json body = co_await groupBody(r);
    GroupDeletion result = co_await BulkGroupName::deleteGroupName(body["groupName"].get<std::string>());
    co_return Reply::json({{"status", true},
                           {"message", "deleted"},
                           {"affectedCount", result.affectedCount},
                           {"affectedMacs", result.affectedMacs}});
  } catch (const std::exception& e) {
    co_return groupFailure(e);
  }
}

Task<Reply> bulkGroupRename(const Request& r, Params) {
  try {
    Json body = co_await groupBody(r);
    auto macs = body.find("macList");
    if (macs == body.end() || !macs->is_array()) throw std::invalid_argument("\"macList\" must be an array of texts");
    std::vector<std::string> macList;
    for (const auto& mac : *macs) {
      if (!mac.is_string()) throw std::invalid_argument("\"macList\" must be an array of texts");
      macList.push_back(mac.get<std::string>());
    }
    std::string groupName = body["groupName"].get<std::string>();
    const int count = co_await BulkGroupName::renameDevicesGroup(std::move(macList), groupName);
    co_return Reply::json({{"status", true},
                           {"message", std::to_string(count) + " devices updated"},
                           {"updatedCount", count},
                           {"newGroupName", groupName},
                           {"updatedDevices", *macs}});
  } catch (const std::exception& e) {
    co_return groupFailure(e);
  }
}

}  // namespace

void registerBulkRoutes(RouteTable& t) {
  t.get("/api/saveBulkConfig", withTemplate<saveBulkConfig>);
  t.get("/api/updateBulkConfig", withTemplate<updateBulkConfig>);
  t.get("/api/updateBulk", withTemplate<updateBulk>);
  t.get("/api/getBulkConfig", getBulkConfig);
  t.get("/api/getBulkConfigIndex", getBulkConfigIndex);
  t.get("/api/deleteBulkConfigIndex", deleteBulkConfigIndex);
  t.post("/api/deleteGroupCount", deleteGroupCount);
  t.post("/api/deleteGroupName", deleteGroupName);
  t.post("/api/bulkGroupRename", bulkGroupRename);
  t.get("/api/updateIlluminator", updateIlluminatorRoute());
}

}  // namespace cvm
