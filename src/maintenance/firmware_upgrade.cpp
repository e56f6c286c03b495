#include "maintenance/firmware_upgrade.hpp"

#include <set>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_url.hpp"
#include "core/notices/websocket_manager.hpp"
#include "core/server/multipart.hpp"
#include "core/settings/preference_helper.hpp"
#include "maintenance/firmware_manifest.hpp"
#include "util/time_limits.hpp"
#include "platform/paths.hpp"
#include "maintenance/camera_upload.hpp"

namespace cvm {
namespace {

using namespace std::chrono_literals;

// After the installation's wait a camera that does not answer yet (still restarting) is asked again,
// this often and for this long at most.
constexpr auto kReaskEvery = 15s;
constexpr auto kReaskFor = 5min;

const KeySet& systemKeys() {
  static const KeySet keys{"System.FriendlyName", "System.Hostname", "System.ModelName", "System.Version.Firmware"};
  return keys;
}

// True when the camera's version (its full text) is the trimmed `expected` or newer.
bool runsVersion(const std::optional<std::string>& reported, const std::string& expected) {
  if (!reported) return false;
  try {
    const std::string now = FirmwareUpgrade::_trimOldVersion(*reported);
    if (now == expected) return true;
    return FirmwareUpgrade::_canUpdate(expected, now) == true;
  } catch (const std::exception&) {
    return false;  // a version text that cannot be read is no proof
  }
}

// The cameras that a firmware file is being sent to, or installed on, in this program.
std::multiset<std::string>& camerasTakingFirmware() {
  static std::multiset<std::string> macs;
  return macs;
}

// The firmware version the camera reports once it answers again after an installation: asked at once,
// then every kReaskEvery while it does not answer, for kReaskFor at most (counted in asks as well, so
// that the asking ends even when the waits take no time). None when it did not answer in that time.
Task<std::optional<std::string>> versionAfterInstallation(std::string mac, std::string ip) {
  const auto giveUp = std::chrono::steady_clock::now() + kReaskFor;
  for (int asks = 0;; ++asks) {
    const std::optional<OrderedPairs> keys = co_await FirmwareUpgrade::getNotificationSystemDetail(mac, ip);
    if (keys)
      for (const auto& [k, v] : *keys)
        if (k == "System.Version.Firmware") co_return v;
    if (asks == kReaskFor / kReaskEvery || std::chrono::steady_clock::now() >= giveUp) co_return std::nullopt;
    co_await sleepFor(kReaskEvery);
  }
}

}  // namespace

void FirmwareUpgrade::sendFailureNotice(Json notice, const std::string& reason) {
  notice["status"] = "failed";
  notice["message"] = "Firmware Upgrade failed: " + reason;
  WebSocketManager::send(notice);
}

std::filesystem::path FirmwareUpgrade::firmwareFolder() { return paths::home() / "firmware"; }

bool FirmwareUpgrade::isMacAddress(std::string_view mac) { return kapi::isMacAddress(mac); }

bool FirmwareUpgrade::takesFirmware(const std::string& mac) { return camerasTakingFirmware().contains(mac); }

namespace {
const std::string& idleCamera(const std::string& mac) {
  if (FirmwareUpgrade::takesFirmware(mac)) throw CustomError(FirmwareUpgrade::kUploadRunning);
  return mac;
}
}  // namespace

// The check and the marks happen in one step on the loop: nothing can take the camera in between.
FirmwareUpgrade::ImageTurn::ImageTurn(const std::string& mac)
    : mac_(idleCamera(mac)), running_(mac), taking_(camerasTakingFirmware(), mac) {}

Task<void> FirmwareUpgrade::_updateFirmwareDownloadStatus(std::string mac, FirmwareDownloadStatus status) {
  CameraSettingUpdate update;
  update.firmwareDownloadStatus = status;
  co_await PreferenceHelper::saveCameraSetting(std::move(mac), update);
}

Task<std::optional<OrderedPairs>> FirmwareUpgrade::getNotificationSystemDetail(std::string mac, std::string ip) {
  try {
    std::string url = co_await CommonUtils::getBaseUrl(mac, ip);
    url += "/element.cgi?action=read&group=System.FriendlyName&group=System.Hostname&group=System.ModelName"
           "&group=System.Version.Firmware";
    FetchResult result = co_await CommonUtils::callApiAndXmlResponse(url, mac);
    if (result.isError()) throw CustomError(result.error());
    co_return CommonUtils::parseXMLData(result.value(), systemKeys());
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<std::string> FirmwareUpgrade::_installFirmwareFromFilePath(const ImageTurn& camera, std::string ip,
                                                                std::filesystem::path file, std::string uploadUrl,
                                                                std::optional<std::string> expectedVersion) {
  const std::string mac = camera.mac();
  std::exception_ptr failure;
  std::optional<Json> failureNotice;  // set once the camera has been told that an installation runs
  try {
    if (!std::filesystem::exists(file)) throw CustomError("firmware file not found: " + file.string());
    Json notice{{"macAddress", mac}, {"ipAddress", ip}, {"type", "firmware"}};
    if (auto keys = co_await getNotificationSystemDetail(mac, ip))
      for (const auto& [k, v] : *keys) notice[k] = v;
    auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
    if (!record) throw CustomError("camera Authorization is empty");
    co_await _updateFirmwareDownloadStatus(mac, FirmwareDownloadStatus::uploading);

    std::string fileName = file.filename().string();
    CameraUpload upload;
    upload.url = uploadUrl;
    upload.fieldName = "name";
    upload.fileName = fileName;
    upload.file = file;  // streamed from the disk: a hundred cameras do not hold a hundred images
    upload.extraHeaders.add("Content-Disposition", "form-data");
    upload.extraHeaders.add("name", fileName);
    upload.extraHeaders.add("filename", fileName);
    // No login until the camera's challenge asks for one, then in the scheme it names.
    CameraLogin login{record->userName, record->password};
    net::HttpResponse reply = co_await uploadToCamera(std::move(login), std::move(upload));
    if (reply.status != 200) throw CustomError(reply.reason);
    if (reply.body.find("OK") == std::string::npos || kapi::hasErrorLine(reply.body)) throw CustomError(reply.body);

    notice["status"] = "installing";
    notice["message"] = "Firmware is installing. Please wait 2 minutes";
    WebSocketManager::send(notice);
    co_await _updateFirmwareDownloadStatus(mac, FirmwareDownloadStatus::installing);

    co_await sleepFor(300s);
    // Done only when the camera runs the version it was given. A camera that does not answer may still
    // be restarting; one that answers with its old version has not installed it.
    if (expectedVersion) {
      const std::optional<std::string> reported = co_await versionAfterInstallation(mac, ip);
      if (!reported) {
        failureNotice = std::move(notice);
        throw CustomError(
            "the camera did not report its firmware version in the 5 minutes after the installation's wait");
      }
      if (!runsVersion(reported, *expectedVersion)) {
        failureNotice = std::move(notice);
        throw CustomError("the camera reports firmware " + *reported + " after the installation, not " +
                          *expectedVersion);
      }
    }
    co_await _updateFirmwareDownloadStatus(mac, FirmwareDownloadStatus::notStarted);
    notice["status"] = "completed";
    notice["message"] = "Firmware Upgrade successfully Completed";
    WebSocketManager::send(notice);
    co_return reply.body;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    if (failureNotice) sendFailureNotice(std::move(*failureNotice), failureText(e));
  }
  try {
    co_await _updateFirmwareDownloadStatus(mac, FirmwareDownloadStatus::notStarted);
  } catch (const std::exception&) {
    // The upload's own failure is what the caller needs to see.
  }
  std::rethrow_exception(failure);
}

namespace {

// The faults of a manual upload that its head shows, in the order firmwareManualUpload finds them
// once the query has named the camera.
std::optional<std::string> uploadHeadFault(const Request& request, const std::string& mac) {
  try {
    multipartBoundary(request.headers.get("Content-Type").value_or(""));
  } catch (const MultipartError&) {
    return "Exception";
  }
  if (!kapi::isMacAddress(mac)) return "Invalid MAC address";
  if (FirmwareUpgrade::takesFirmware(mac)) return FirmwareUpgrade::kUploadRunning;
  return std::nullopt;
}

}  // namespace

Reply FirmwareUpgrade::uploadFailure(unsigned status, std::string text) {
  return Reply::bytes(status, std::move(text), kContentTypeJson);
}

std::optional<Reply> FirmwareUpgrade::refuseKapiUploadAtHead(const Request& request) {
  const auto mac = request.param("mac");
  if (!mac || !request.param("ipaddress")) return uploadFailure(404, "Exception: All params are mandatory");
  if (auto fault = uploadHeadFault(request, *mac)) return uploadFailure(404, std::move(*fault));
  return std::nullopt;
}

std::optional<Reply> FirmwareUpgrade::refuseOnvifUploadAtHead(const Request& request) {
  const auto mac = request.param("mac");
  if (mac && takesFirmware(*mac)) return uploadFailure(404, kUploadRunning);
  try {
    CameraTarget::checkQuery(request, kOnvifUploadTarget);
  } catch (const std::exception&) {
    return CommonUtils::invalidParameter();
  }
  if (auto fault = uploadHeadFault(request, *mac)) return uploadFailure(404, std::move(*fault));
  return std::nullopt;
}

Task<Reply> FirmwareUpgrade::firmwareManualUpload(const Request& request, std::optional<std::string> mac,
                                                  std::optional<std::string> ip, std::string uploadUrl) {
  std::string failure;
  try {
    if (!mac || !ip) throw CustomError("Exception: All params are mandatory");
    std::map<std::string, FormPart, std::less<>> form;
    try {
      form = getFormData(request);
    } catch (const MultipartError&) {
      throw CustomError("Exception");
    }
    auto part = form.find("file");
    if (part == form.end()) throw CustomError("File Path not available");
    // The MAC names the file: nothing but six hexadecimal pairs may reach the path.
    if (!isMacAddress(*mac)) throw CustomError("Invalid MAC address");
    // One image per camera at a time, taken before its file is written: the camera would otherwise
    // be sent a file that a second upload rewrites meanwhile.
    const ImageTurn camera(*mac);
    std::string name = *mac;
    std::erase(name, ':');
    auto file = firmwareFolder() / (name + ".tar");
    // Written whole to a file of its own, then put in the place of the last upload's: a file received
    // while the request arrived is moved there, one held in memory is written beside it first.
    auto write = [file, received = std::move(part->second)] {
      std::filesystem::create_directories(file.parent_path());
      if (received.file) moveReceivedFile(*received.file, file);
      else firmware::placeFile(file, received.data);
    };
    co_await runBlocking(std::move(write));
    std::string text = co_await _installFirmwareFromFilePath(camera, *ip, file, std::move(uploadUrl));
    co_return Reply::json(Json{{"status", true}, {"firmwareDownloadStatus", text}});
  } catch (const std::exception& e) {
    failure = failureText(e);
  }
  co_return uploadFailure(404, std::move(failure));
}

}  // namespace cvm
