#pragma once
// Firmware upload to a camera and the installation that follows it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/camera/camera_models.hpp"
#include "core/camera/common_utils.hpp"
#include "core/routes/reply.hpp"
#include "core/routes/request.hpp"
#include "util/runtime.hpp"

namespace cvm {

class FirmwareUpgrade {
 public:
  // Takes the form part "file" of the multipart request, keeps it as <MAC without ":">.tar in the
  // firmware folder, uploads it to uploadUrl with the camera's login and waits out the installation.
  // 200 {"status": true, "firmwareDownloadStatus": <camera reply>}, or 404 with the failure's text.
  static Task<Reply> firmwareManualUpload(const Request& request, std::optional<std::string> mac,
                                          std::optional<std::string> ip, std::string uploadUrl);

  // Pre-flight with Basic, the upload with the scheme the camera asks for, the installing notice, the
  // installation wait, the completed notice. Returns the camera's reply text. On failure the stored
  // status returns to notStarted.
  static Task<std::string> _installFirmwareFromFilePath(std::string mac, std::string ip, std::filesystem::path file,
                                                        std::string uploadUrl);
  // The camera's system keys for the notices, or none when the read fails.
  static Task<std::optional<OrderedPairs>> getNotificationSystemDetail(std::string mac, std::string ip);
  static Task<void> _updateFirmwareDownloadStatus(std::string mac, FirmwareDownloadStatus status);

  // $HOME/firmware.
  static std::filesystem::path firmwareFolder();
  // True for six pairs of hexadecimal digits separated by ":".
  static bool isMacAddress(std::string_view mac);

  // The installation wait (300 s) goes through this; tests replace it.
  using Sleep = std::function<Task<void>(std::chrono::milliseconds)>;
  static void setSleep(Sleep sleep);
};

}  // namespace cvm
