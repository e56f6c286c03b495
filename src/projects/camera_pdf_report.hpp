#pragma once
// The PDF of a project report: a summary row for every camera of the request, then a section for
// every camera that was read, with its snapshot and all of its settings grouped by the dotted parts of
// their names.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/camera/camera_models.hpp"
#include "core/camera/camera_result.hpp"
#include "util/runtime.hpp"

namespace cvm {

// One camera that was read: its settings as the camera gave them and its snapshot's bytes, if any.
struct ReportCamera {
  std::string mac;
  std::size_t requestIndex = 0;  // its device's position in the request
  OrderedPairs settings;
  std::optional<std::string> snapshot;
};

// The settings of one label within a group, as the report shows them.
struct ReportEntry {
  std::string label, value;
};
struct ReportSubGroup {
  std::string name;  // empty for a key without a second part
  std::vector<ReportEntry> entries;
};
struct ReportGroup {
  std::string name;
  std::vector<ReportSubGroup> subGroups;
};

class CameraPdfReport {
 public:
  // The cameras in report order (friendly name as read, by character code; request order among
  // equal names), each map without an empty key.
  static std::vector<ReportCamera> normalizeProjectReportCollection(std::vector<ReportCamera> cameras);
  // The PDF. Throws CustomError "No cameras provided." for an empty device list, std::runtime_error
  // when the layout fails. Blocking: it renders its parts on computePool() at once and waits for them
  // (on a thread of that pool, one after another), then joins them; parts that cannot be joined are
  // logged and the report is rendered again as one document.
  static std::string generateCombinedPdfFromArray(const std::vector<ReportCamera>& cameras,
                                                  const std::vector<Device>& devices);
  // Tests: a change made to every rendered part before the parts are joined (empty: none).
  static void setPartHook(std::function<void(std::string&)> hook);

  // "cam_<n><name>", every run of characters other than A-Z, a-z and 0-9 in the name made one "_".
  static std::string anchorNameForCamera(std::size_t number, std::string_view title);
  // The value of `key` in a camera's settings; none when it has no such key.
  static const std::string* settingValue(const OrderedPairs& settings, std::string_view key);
  // The friendly name without double quotes and outer blanks, or "Device Configuration".
  static std::string sectionTitle(const OrderedPairs& settings);
  // Groups by name, sub-groups with whole numbers first in numeric order and then the others in text
  // order, entries by label; a value whose key names a password is shown as "****".
  static std::vector<ReportGroup> groupSettings(const OrderedPairs& settings);
  // The snapshot at `url` when that URL is on the camera's own address `cameraIp`: a plain GET
  // without credentials, limited in time and size; nothing on any failure.
  static Task<std::optional<std::string>> fetchImageBytes(std::string url, std::string cameraIp);
};

}  // namespace cvm
