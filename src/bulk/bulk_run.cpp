/*
 * Keeps the state of one bulk run: the results as a list of key and answer pairs, and the report
 * as a JSON tree. A step asks for the camera, stores its answer, then writes its report entry;
 * that order matters because the entry's status is looked up in the results. The template is held
 * by reference, so it must outlive the run.
 */
#include "bulk/bulk_run.hpp"

#include <algorithm>

#include "core/camera/common_utils.hpp"

namespace cvm {

BulkRun::BulkRun(const BulkConfigData& data, std::string ip, std::string mac)
    : data_(data),
      ip_(std::move(ip)),
      mac_(std::move(mac)),
      singleSensor_(data.sensor && *data.sensor == kSingleSensorCamera) {}

bool BulkRun::selected(std::string_view menu) const {
  return data_.selected_menus &&
         std::find(data_.selected_menus->begin(), data_.selected_menus->end(), menu) != data_.selected_menus->end();
}

Task<CameraTarget> BulkRun::camera() const {
  if (timedOut_) throw CustomError("The camera did not answer an earlier step in time");
  return CameraTarget::withRecord(ip_, mac_);
}

void BulkRun::store(BulkList key, bool accepted) {
  // A linear search instead of a map keeps the order of first storing, which failedKeys passes on.
  auto known = std::find_if(results_.begin(), results_.end(), [key](const auto& r) { return r.first == key; });
  if (known != results_.end()) {
    known->second = accepted;
  } else {
    results_.emplace_back(key, accepted);
  }
}

std::optional<bool> BulkRun::result(BulkList key) const {
  auto known = std::find_if(results_.begin(), results_.end(), [key](const auto& r) { return r.first == key; });
  if (known == results_.end()) return std::nullopt;
  return known->second;
}

std::vector<BulkList> BulkRun::failedKeys() const {
  std::vector<BulkList> failed;
  for (const auto& [key, accepted] : results_) {
    if (!accepted) failed.push_back(key);
  }
  return failed;
}

Json& BulkRun::section(std::string_view name) { return within(report_, name); }

bool BulkRun::hasSection(std::string_view name) const { return report_.contains(name); }

Json& BulkRun::within(Json& parent, std::string_view name) {
  Json& child = parent[std::string(name)];
  // A null child, whether just created by the lookup or already there, becomes an object; any
  // other value is left as it is.
  if (child.is_null()) child = Json::object();
  return child;
}

void BulkRun::writeEntry(Json& where, BulkList key, std::string_view reportName, Json value) const {
  Json entry = Json::object();
  entry[std::string(reportName)] = std::move(value);
  // A key not stored yet would be reported as false here, so store has to come first.
  entry["Status"] = result(key).value_or(false);
  where[keyTag(key)] = std::move(entry);
}

bool checkFeature(const std::optional<std::vector<std::string>>& features, std::string_view name, bool present) {
  return present && features && std::find(features->begin(), features->end(), name) != features->end();
}

}  // namespace cvm
