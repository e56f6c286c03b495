#pragma once
// Firmware upload to a camera and the installation that follows it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/camera/camera_models.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/camera/common_utils.hpp"
#include "core/routes/reply.hpp"
#include "core/routes/request.hpp"
#include "maintenance/firmware_manifest.hpp"
#include "util/runtime.hpp"

namespace cvm {

// A firmware operation's state word: 200 {"status": true, "firmwareDownloadStatus": <text>}.
struct FirmwareStatusText {
  std::string firmwareDownloadStatus;
};
Reply toReply(const Result<FirmwareStatusText>& result);

// The firmware fields of a camera's record (null where empty).
struct FirmwareInstallStatus {
  std::optional<std::string> firmwareType, firmwareDownloadStatus, firmwareSkipVersion, autoUpdate, weeklyCheckUpdate;
};
Reply toReply(const Result<FirmwareInstallStatus>& result);

// What a scheduled update came to, answered to the request that scheduled it.
struct ScheduledFirmwareUpdate {
  enum class Outcome {
    timePassed,     // the time was already past: nothing stored or sent (200 "succuess")
    cameraUpdates,  // the camera is idle and holds the same schedule: it updates itself
    upToDate,       // nothing newer than the camera's version is offered: nothing installed
    installed,      // downloaded and installed; firmwareDownloadStatus holds the camera's reply
  };
  Outcome outcome = Outcome::timePassed;
  std::string firmwareDownloadStatus;
};
Reply toReply(const Result<ScheduledFirmwareUpdate>& result);

// What choosing an update type did: for updateNow the installation's reply, for skipVersion the
// camera's firmware detail (as its JSON), for scheduled nothing more (200 "success").
struct FirmwareTypeChoice {
  FirmwareType type = FirmwareType::scheduled;
  std::optional<FirmwareStatusText> installed;
  std::optional<Json> detail;
};
Reply toReply(const Result<FirmwareTypeChoice>& result);

class FirmwareUpgrade {
 public:
  // Takes the form part "file" of the multipart request, keeps it as <MAC without ":">.tar in the
  // firmware folder, uploads it to uploadUrl with the camera's login and waits out the installation.
  // 200 {"status": true, "firmwareDownloadStatus": <camera reply>}, or 404 with the failure's text.
  // While a firmware file is sent to or installed on the camera, a second upload is refused
  // (kUploadRunning) before anything is written.
  static Task<Reply> firmwareManualUpload(const Request& request, std::optional<std::string> mac,
                                          std::optional<std::string> ip, std::string uploadUrl);
  static constexpr const char* kUploadRunning = "A firmware upload to this camera is still running";
  // True while a firmware file is being sent to the camera or installed on it in this program: from
  // the moment a manual upload or an installation (of every route) takes the camera (ImageTurn) until
  // it ends.
  static bool takesFirmware(const std::string& mac);
  // What the head of a manual upload (query and content type) decides before its image is read: the
  // reply that firmwareManualUpload would give at the end for the same fault, none when it has none.
  // The kAPI route's head, and the ONVIF route's, which answers its own faults of the query first.
  static std::optional<Reply> refuseKapiUploadAtHead(const Request& request);
  static std::optional<Reply> refuseOnvifUploadAtHead(const Request& request);
  // The camera of the ONVIF route: any fault of its query is "Invalid parameter".
  static constexpr TargetRules kOnvifUploadTarget{MissingAnswer::invalidParameter, LoginFrom::record, true};
  // A manual upload's failure as its routes answer it: the text with the given status.
  static Reply uploadFailure(unsigned status, std::string text);

  // One image at a time per camera: the camera taken for an upload or an installation while the
  // object lives. Throws CustomError(kUploadRunning) when another one to the camera runs.
  class ImageTurn {
   public:
    explicit ImageTurn(const std::string& mac);
    ImageTurn(const ImageTurn&) = delete;
    ImageTurn& operator=(const ImageTurn&) = delete;
    const std::string& mac() const { return mac_; }

   private:
    std::string mac_;
    firmware::WorkOnCamera running_;
    firmware::CameraMark taking_;
  };

  // Pre-flight without a login, the upload (streamed from the file) with the scheme the camera asks
  // for, the installing notice, the installation wait, the completed notice. With an expected version
  // (trimmed as a manifest's), completed only when the camera then reports that version or a newer
  // one, asked again every 15 s for up to 5 minutes while it does not answer; an answer with another
  // version, or none in that time, gives a failure notice and a failure. Returns the camera's reply
  // text. On failure the stored status returns to notStarted. The caller holds the camera's turn.
  static Task<std::string> _installFirmwareFromFilePath(const ImageTurn& camera, std::string ip, std::filesystem::path file,
                                                        std::string uploadUrl,
                                                        std::optional<std::string> expectedVersion = std::nullopt);
  // The notice object with "status": "failed" and "message": "Firmware Upgrade failed: <reason>", sent.
  static void sendFailureNotice(Json notice, const std::string& reason);
  // The camera's system keys for the notices, or none when the read fails.
  static Task<std::optional<OrderedPairs>> getNotificationSystemDetail(std::string mac, std::string ip);
  static Task<void> _updateFirmwareDownloadStatus(std::string mac, FirmwareDownloadStatus status);

  // $HOME/firmware.
  static std::filesystem::path firmwareFolder();
  // True for six pairs of hexadecimal digits separated by ":".
  static bool isMacAddress(std::string_view mac);

  // Manifests. The cache is $HOME/firmware/<pgc>/: "<ms>.json" (a verified manifest), "manifest.sig",
  // "firmware.pem" and the images. Every failure throws, with the text that the replies show.

  // The product group's manifest: the cached one, or (none cached, or forced) a fresh one from the
  // download server, which replaces the cached one only after its signature verifies. One fetch at a
  // time per product group.
  static Task<FirmwareModel> getManifestAndSignature(std::string pgc, bool forceFetch = false);
  // The file's first entry, with its timestamp from the file name.
  static FirmwareModel _readManifestJsonModel(const std::filesystem::path& file);
  // GETs url into folder: "<ms>.json", or "manifest.sig" when signature is set.
  static Task<std::filesystem::path> _downloadManifestJsonFile(std::filesystem::path folder, std::string url,
                                                               bool signature = false);
  // Copies the maker's key (asset certs/firmware.pem) into the folder.
  static std::filesystem::path getAssetPath(const std::filesystem::path& folder);
  // Verifies the signature with <pgc folder>/firmware.pem; true, or CustomError.
  static Task<bool> openSslCommand(std::string pgc, std::filesystem::path manifest, std::filesystem::path signature);
  static std::filesystem::path _createFolder(const std::string& pgc);
  // CustomError "manifest file not in inside the <pgc> folder" when there is none.
  static std::filesystem::path _getManifestPath(const std::string& pgc);

  // Versions: the camera's without its first two fields, the manifest's without its first; a "dev"
  // field drops the last three fields as well (fewer than three: CustomError).
  static std::string _trimOldVersion(const std::string& version);
  static std::string _trimNewVersion(const std::string& version);
  // None when a field is not an integer.
  static std::optional<std::vector<std::int64_t>> _extractVersionNumbers(const std::string& version);
  // True when new is newer; none when a field is not a number or new has fewer fields than old.
  static std::optional<bool> _canUpdate(const std::string& oldVersion, const std::string& newVersion);

  // "pgc", "oldVersion", "newVersion", "canUpdate", "timestamp" and the record's firmware fields, or
  // {"error": <text>}. Never fails. checkUpdate "yes" forces a fresh manifest.
  static Task<Json> _getToolManagedFirmwareDetail(std::string mac, std::optional<std::string> version,
                                                  std::optional<std::string> checkUpdate);
  // A skipped version older than newVersion no longer holds: the type returns to updateNow.
  static Task<void> _resetSkipVersion(std::string mac, std::string newVersion);

  // Download and installation. Absent parameters are passed on and answered as each route says.

  // The product group's image into its cache folder (the cached manifest names it): "downloaded", or
  // the state of a download or installation already under way.
  static Task<Result<FirmwareStatusText>> downloadFirmware(std::optional<std::string> ip, std::optional<std::string> mac,
                                                          std::optional<std::string> pgc);
  // The cached image, checked against its manifest, uploaded and installed; the camera's reply text.
  // Refused (kUploadRunning) while an upload or installation to the camera runs, as downloadInstall.
  static Task<Result<FirmwareStatusText>> installFirmware(std::optional<std::string> ip, std::optional<std::string> mac,
                                                         std::optional<std::string> pgc);
  static Task<Result<FirmwareStatusText>> downloadInstall(std::optional<std::string> ip, std::optional<std::string> mac,
                                                         std::optional<std::string> pgc);
  static Task<Result<FirmwareInstallStatus>> getInstallStatus(std::optional<std::string> mac);
  // Stores notStarted (which also clears the update type and the schedule time).
  static Task<Result<Done>> resetFirmwareDownloadStatus(std::optional<std::string> ip, std::optional<std::string> mac,
                                                        std::optional<std::string> pgc);
  // The browser's file to the camera's kAPI upload page: as firmwareManualUpload.
  static Task<Reply> firmwareManualUploadUsingKAPI(const Request& request, std::optional<std::string> mac,
                                                   std::optional<std::string> ip);

  // Update types and schedules. A schedule is one timer per camera on the loop, read against the
  // program's wall clock (wall_clock::now); its request is answered when the timer fires.

  // Stores the schedule, sets the camera's own schedule to the same time and waits until then; then
  // installs when the camera is idle and a newer version is offered (or lets the camera update
  // itself when it holds the same schedule). Scheduling a camera again, or cancelling, answers the
  // waiting request at once.
  static Task<Result<ScheduledFirmwareUpdate>> scheduleFirmwareUpdate(std::optional<std::string> ip,
                                                                      std::optional<std::string> mac,
                                                                      std::optional<std::string> dateTime);
  // Stops the camera's timer, clears its stored type and time and turns the camera's own schedule off.
  static Task<Result<Done>> cancelScheduledFirmware(std::optional<std::string> ip, std::optional<std::string> mac);
  // updateNow, skipVersion or scheduled (any other text fails).
  static Task<Result<FirmwareTypeChoice>> installFirmwareWithType(std::optional<std::string> ip,
                                                                  std::optional<std::string> mac,
                                                                  std::optional<std::string> pgc,
                                                                  std::optional<std::string> type);
  // The start-up job: after 10 seconds arms every stored future schedule at once, except for cameras
  // scheduled in this run already; a schedule whose time passed while the program was not running
  // is reported (console and notice) and cleared, never run late. Never fails.
  static Task<void> startScheduledFirmwareUpdate();
  // True for six pairs of hexadecimal digits separated by ":".
  static bool _checkMacAddress(std::string_view text);
  // Whether a timer waits for that camera's time, the camera told (tests, diagnostics).
  static bool hasScheduledUpdate(const std::string& mac);
  // A schedule's wait is taken in slices of 10 minutes, the wall clock read again after each; tests
  // set a shorter slice (zero restores 10 minutes).
  static void setLongestScheduleWait(std::chrono::milliseconds slice);
  // Stops every timer; each waiting request is answered (shutdown, tests).
  static void stopAllScheduledUpdates();

  // The progress notice of a scheduled update; none when nothing could be built.
  static Task<std::optional<Json>> notificationMessage(std::string mac, std::string ip);
  static Task<void> sendProgressNotification(std::string mac, std::string ip);

  // Fetches the image that model names into `image`: a temporary file, checked against the manifest's
  // size and digest, then put in place; a failed or cut download leaves nothing. Stores progress, then
  // downloaded.
  static Task<FirmwareDownloadStatus> downloadFirmwareFile(std::string mac, std::filesystem::path image,
                                                           FirmwareModel model);
  // The product group's image file (its manifest without a forced fetch).
  static Task<std::filesystem::path> _getFirmwareSaveFileDownloadPath(std::string pgc);
  // <camera base URL>/firmwareupgrade.cgi?
  static Task<std::string> _getUrlInstallFirmwareupdate(std::string mac, std::string ip);
};

}  // namespace cvm
