#pragma once
// One bulk run: a template applied to one camera, one step at a time. The run keeps the result of
// every setting it sent (in the order the settings were first stored) and the report that mirrors the
// template's sections. Steps read the template, call the camera operation of their setting and judge
// its typed result; nothing here reads a camera's reply again.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bulk/bulk_list.hpp"
#include "bulk/model/bulk_config_data.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace cvm {

// What a report entry shows for a password.
inline constexpr std::string_view kMaskedPassword = "****";

// A switch as the camera writes it: "1" or "0".
inline std::string switchText(bool on) { return on ? "1" : "0"; }

// The label of SensorType's first member: the one sensor text that makes a single-sensor camera.
inline constexpr std::string_view kSingleSensorCamera = "Single Sensor Camera";

class BulkRun {
 public:
  BulkRun(const BulkConfigData& data, std::string ip, std::string mac);

  const BulkConfigData& data() const { return data_; }
  const std::string& ip() const { return ip_; }
  const std::string& mac() const { return mac_; }
  // True exactly when the template's sensor text is "Single Sensor Camera".
  bool singleSensor() const { return singleSensor_; }
  // Whether the template's selected menus name this menu (false without a list).
  bool selected(std::string_view menu) const;

  // The camera with its stored record, read afresh for each step: a step may change the record (the
  // security profile, the ports). Throws CustomError "No camera settings found" without a record, and
  // once the camera has let a request run out its time limit (see noteTimedOut).
  Task<CameraTarget> camera() const;
  // A camera that did not answer a step within the request time limit is sent nothing more in this
  // run: its later steps fail at once instead of each waiting out the same limit (a few hundred steps
  // against a hung camera would take hours).
  void noteTimedOut() const { timedOut_ = true; }

  // Stores a step's answer: a key stored again keeps its place and takes the new value.
  void store(BulkList key, bool accepted);
  std::optional<bool> result(BulkList key) const;
  // The keys whose value is false, in the order they were first stored.
  std::vector<BulkList> failedKeys() const;

  // The report's section of that name, created as an empty object when absent.
  Json& section(std::string_view name);
  bool hasSection(std::string_view name) const;
  // The object under `name` inside `parent` (a sensor's map, "record", ...), created when absent.
  static Json& within(Json& parent, std::string_view name);
  // The entry {reportName: value, "Status": the key's result, false when it has none} under the key's
  // tag in `where`, replacing an entry already there. A password's value is passed as kMaskedPassword.
  void writeEntry(Json& where, BulkList key, std::string_view reportName, Json value) const;
  Json& report() { return report_; }
  const Json& report() const { return report_; }

 private:
  const BulkConfigData& data_;
  std::string ip_, mac_;
  bool singleSensor_;
  mutable bool timedOut_ = false;
  std::vector<std::pair<BulkList, bool>> results_;
  Json report_ = Json::object();
};

// The gate of most steps: the feature list names the feature (exact text) and the value is present.
bool checkFeature(const std::optional<std::vector<std::string>>& features, std::string_view name, bool present);
template <class T>
bool checkFeature(const std::optional<std::vector<std::string>>& features, std::string_view name,
                  const std::optional<T>& value) {
  return checkFeature(features, name, value.has_value());
}

// The menus, in the order the run calls them. Each is called only when the run's own condition for
// it holds (see BulkConfiguration::performBulkConfiguration); each checks its steps' gates itself and
// creates its report section(s).
namespace bulk_steps {
// Security menu: profile, authentication, video authentication, HTTPS method.
Task<void> securityMenu(BulkRun& run);
// Date and time steps (when the template has a date-and-time part), then the on-screen display steps
// of sensors 1 to 4 (when it has an on-screen display part).
Task<void> dateTimeMenu(BulkRun& run);
// Picture settings of sensors 1 to 4, then the stream settings.
Task<void> videoMenu(BulkRun& run);
Task<void> eventsMenu(BulkRun& run);
// The sensors' analytics; the "analytics" section exists already.
Task<void> analyticsMenu(BulkRun& run);
Task<void> offlineRecordingMenu(BulkRun& run);
// Corridor mode of sensors 1 to 4.
Task<void> corridorSteps(BulkRun& run);
// HTTP port, then HTTPS port.
Task<void> portSteps(BulkRun& run);
}  // namespace bulk_steps

}  // namespace cvm
