/*
 * Applies one template to one camera and turns the outcome into a single reply. All steps share
 * one BulkRun, which gathers the result of each key and the report, and each menu is awaited
 * before the next one starts. The tests in front of a menu look at the optional parts of the
 * template, so a menu whose part is absent is passed over without a failed key. At the end the
 * failed keys alone choose between the two reply bodies.
 */
#include "bulk/bulk_configuration.hpp"

#include "bulk/bulk_run.hpp"
#include "video/general_configuration.hpp"

namespace cvm {
namespace {

// Corridor mode needs the picture settings and the feature set of the Video menu's first group.
bool corridorGated(const BulkConfigData& data) {
  // The tests go from the outside in, because each optional may be read only once the one around
  // it is known to hold a value.
  if (!data.new_video || !data.new_video->managed_features || !data.new_video->picture_basic) return false;
  const auto* basic = data.new_video->managed_features->find(0);
  // A group 0 that is not listed gives a null pointer, and a listed one can still be an empty
  // optional.
  return basic != nullptr && basic->has_value();
}

bool listsHttpPort(const BulkConfigData& data) {
  return data.security && checkFeature(data.security->managed_feature, "HTTP Port", true);
}

}  // namespace

bool BulkConfiguration::_checkFeature(const std::optional<std::vector<std::string>>& features,
                                      std::string_view name, bool present) {
  return checkFeature(features, name, present);
}

Task<Reply> BulkConfiguration::performBulkConfiguration(BulkConfigData data, std::string ip, std::string mac) {
  // The template is this coroutine's own parameter, so it stays in the frame across every co_await
  // below.
  BulkRun run(data, std::move(ip), std::move(mac));

  if (data.group) {
    // Sends nothing to the camera; without a stored record nothing is stored, and the entry says so.
    const bool stored = co_await GeneralConfiguration::saveGroupingName(run.mac(), *data.group);
    // Goes into the report only, not into the run's keys, so a name that was not stored does not
    // make the reply a failure.
    run.report()["General"] = Json{{"group_name", *data.group}, {"Status", stored}};
  }

  if (data.selected_menus) {
    if (run.selected("Security") && data.security && data.security->managed_feature) {
      co_await bulk_steps::securityMenu(run);
    }
    if (run.selected("Date, Time & Location") && data.date_osd_managed_feature) {
      co_await bulk_steps::dateTimeMenu(run);
    }
    if (run.selected("Video") && data.new_video && data.new_video->managed_features) {
      co_await bulk_steps::videoMenu(run);
    }
    if (run.selected("Events") && data.event && data.event->managed_features) {
      co_await bulk_steps::eventsMenu(run);
    }
    // Called ahead of the test, so it also happens when the Analytics menu is skipped.
    run.section("analytics");
    if (run.selected("Analytics") && data.analytics_managed_feature && !data.analytics_managed_feature->empty()) {
      co_await bulk_steps::analyticsMenu(run);
    }
  }
  if (data.offline_recording && run.selected("Offline Recording")) {
    co_await bulk_steps::offlineRecordingMenu(run);
  }
  // The template's contents alone gate these two, not the selected menus. The port steps run last,
  // so no other step follows a change of port.
  if (corridorGated(data)) co_await bulk_steps::corridorSteps(run);
  if (listsHttpPort(data)) co_await bulk_steps::portSteps(run);

  const std::vector<BulkList> failed = run.failedKeys();
  // One failed key is enough for the error body. The report is moved out here and must not be read
  // afterwards.
  if (!failed.empty()) co_return errorResponseWithDetails(run.ip(), failed, std::move(run.report()));
  co_return successResponse(run.ip(), std::move(run.report()));
}

Reply BulkConfiguration::successResponse(const std::string& ip, Json report) {
  Json body = Json::object();
  body["status"] = true;
  body["ip_address"] = ip;
  body["bulkReportMap"] = std::move(report);
  return Reply::json(body);
}

Reply BulkConfiguration::errorResponseWithDetails(const std::string& ip, const std::vector<BulkList>& failed,
                                                  Json report) {
  Json names = Json::array();
  for (BulkList key : failed) names.push_back(std::string(memberName(key)));
  Json body = Json::object();
  body["status"] = false;
  body["ip_address"] = ip;
  body["failed_operations"] = std::move(names);
  body["bulkReportMap"] = std::move(report);
  return Reply::json(body);
}

}  // namespace cvm
