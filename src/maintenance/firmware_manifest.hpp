#pragma once
// The maker's firmware manifest of one product group: its entry as read, and the checks that tie a
// product-group code and an image to the cache folder and the download server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/camera/camera_models.hpp"
#include "util/json.hpp"

namespace cvm {

// One release of a manifest.
struct FirmwareModel {
  std::string version, firmware, release_url, release_url_sig, release_date;
  std::int64_t update_size = 0;  // the image's size in bytes
  std::string description;
  std::string timestamp;  // the cache file's name without ".json": the fetch time in ms
  // The image's SHA-256 in hexadecimal, when the manifest names one ("sha256").
  std::optional<std::string> sha256;

  // Throws (nlohmann type error, std::invalid_argument) on a missing key or a value of another type.
  static FirmwareModel fromJson(const Json& j);
  // The seven keys of a manifest entry, in their fixed order.
  Json toJson() const;
};

namespace firmware {

// A product-group code names a folder and goes into download paths: letters, digits, "-", "_" and
// ".", but not "." or ".." alone. Anything else throws CustomError before anything is touched.
void requireProductGroup(std::string_view pgc);
// The setting "downloadServer" without a trailing "/"; CustomError unless it is an https URL.
std::string downloadServer();
// The image's file name: the last segment of the "firmware" URL, which must be https on the download
// server's host and port. Empty, ".", "..", separators, hidden names and the names of the folder's
// own files (".json", ".sig", "firmware.pem") throw CustomError.
std::string imageFileName(const FirmwareModel& model, std::string_view server);
// The stored text of a download state: the four words, none for notStarted; any other text throws
// CustomError "Invalid value for FirmwareDownloadStatus: <text>".
FirmwareDownloadStatus downloadStatusFromText(const std::optional<std::string>& text);

// Puts bytes at `target` all at once: written to a file of its own and put in place only when whole,
// so that no reader ever sees a part, and a program killed while writing leaves nothing behind.
void placeFile(const std::filesystem::path& target, std::string_view bytes);

// A camera's entry in a set of cameras at some work, held until release() or the object's end; a
// camera may stand in a set more than once.
class CameraMark {
 public:
  CameraMark(std::multiset<std::string>& set, std::string mac);
  ~CameraMark() { release(); }
  CameraMark(const CameraMark&) = delete;
  CameraMark& operator=(const CameraMark&) = delete;
  void release();

 private:
  std::multiset<std::string>* set_;
  std::multiset<std::string>::iterator entry_;
};

// Marks a camera's firmware work (a download, an upload and the wait for its installation) as running
// in this program while the object lives. A stored state of work ("progress", "uploading",
// "installing") of a camera that has none running here was left by a program that ended during it.
class WorkOnCamera {
 public:
  explicit WorkOnCamera(std::string mac);
  ~WorkOnCamera();
  WorkOnCamera(const WorkOnCamera&) = delete;
  WorkOnCamera& operator=(const WorkOnCamera&) = delete;
  static bool runs(const std::string& mac);

 private:
  CameraMark mark_;
};

}  // namespace firmware
}  // namespace cvm
