#pragma once
// What a camera does when an event triggers: its event actions, alarm inputs and outputs, the e-mail,
// FTP and network-share targets, and the snapshot settings. Routes and bulk runs call the same
// operations; each returns what the camera answered as typed pairs.
#include <cstdint>
#include <optional>
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/runtime.hpp"

namespace cvm {

class EventsActions {
 public:
  using Pairs = Task<Result<OrderedPairs>>;

  // ---- event actions: one switch of action n per update; every key of the camera's answer ----
  static Pairs updateActionCisf(CameraTarget camera, std::string action, std::string enabled);
  static Pairs updateActionFtp(CameraTarget camera, std::string action, std::string enabled);
  static Pairs updateActionSmtp(CameraTarget camera, std::string action, std::string enabled);
  static Pairs updateActionSnapshot(CameraTarget camera, std::string action, std::string enabled);
  static Pairs updateActionRecord(CameraTarget camera, std::string action, std::string enabled);
  // The output number goes with the switch only when enabled is exactly "1".
  static Pairs updateActionOutput(CameraTarget camera, std::string action, std::string value, std::string enabled);
  // The action's switches under "Action.<element>", whatever its number (stored address).
  static Pairs getActionData(CameraTarget camera, std::string action);
  // Smtp.Enabled, Smtp.Server, Ftp.Enabled and Cifs.Enabled (stored address).
  static Pairs getActionEnableWarning(CameraTarget camera);
  static Pairs getActionCount(CameraTarget camera);

  // ---- alarm inputs and outputs ----
  static Pairs updateAlarmOutputDuration(CameraTarget camera, std::string output, std::string value);
  static Pairs updateAlarmOutputTime(CameraTarget camera, std::string output, std::string type);
  static Pairs updateAlarmInputAction(CameraTarget camera, std::string input, std::string value);
  static Pairs updateAlarmInputNormal(CameraTarget camera, std::string input, std::string status);
  static Pairs updateAlarmInputEnabled(CameraTarget camera, std::string input, std::string enabled);
  static Pairs getAlarmOutputData(CameraTarget camera, std::string output);
  static Pairs getAlarmInputData(CameraTarget camera, std::string input);
  static Pairs getAlarmIOCount(CameraTarget camera);

  // ---- e-mail, FTP and network-share targets: one element per update ----
  static Pairs updateSmtpEnabled(CameraTarget camera, std::string value);
  static Pairs updateMailServer(CameraTarget camera, std::string value);
  static Pairs updatePortNumber(CameraTarget camera, std::string value);
  static Pairs updateFromAddress(CameraTarget camera, std::string value);
  static Pairs updateSenderMailTo(CameraTarget camera, std::string value);
  static Pairs updateAuthEnabled(CameraTarget camera, std::string value);
  static Pairs updateSmtpUserName(CameraTarget camera, std::string value);
  static Pairs updateSmtpPassword(CameraTarget camera, std::string value);
  static Pairs updateEnableFtp(CameraTarget camera, std::string value);
  static Pairs updateEnableSecureFtp(CameraTarget camera, std::string value);
  static Pairs updateFtpServer(CameraTarget camera, std::string value);
  static Pairs updateFtpPort(CameraTarget camera, std::string value);
  static Pairs updateFtpUserName(CameraTarget camera, std::string value);
  static Pairs updateFtpPassword(CameraTarget camera, std::string value);
  static Pairs updateFtpUploadPath(CameraTarget camera, std::string value);
  static Pairs updateEnableFtpLTR(CameraTarget camera, std::string value);  // Network.Trickle.Enabled
  static Pairs updateEnableFtpMTR(CameraTarget camera, std::string value);  // Network.Trickle.Cap
  static Pairs updateEnableCifs(CameraTarget camera, std::string value);
  static Pairs updateCifsNetWorkPath(CameraTarget camera, std::string value);
  static Pairs updateCifsDomainName(CameraTarget camera, std::string value);
  static Pairs updateCifsUserName(CameraTarget camera, std::string value);
  static Pairs updateCifsPassword(CameraTarget camera, std::string value);
  // Every key of the group, values that hold "=" included; passwords as the camera answers them.
  static Pairs getSmtpData(CameraTarget camera);
  static Pairs getFtpData(CameraTarget camera);  // groups Ftp and Network.Trickle
  static Pairs getCifsData(CameraTarget camera);

  // ---- snapshots of one image source ("" leaves the source out of the element name) ----
  static Pairs updateSnapShotRecordSource(CameraTarget camera, std::string streamId, std::string imageSourceId);
  static Pairs updateSnapShotEnabled(CameraTarget camera, std::string enabled, std::string imageSourceId);

  // ---- whole targets from a template, in one request each (bulk runs) ----
  // The values under the camera's element names; every text may be empty.
  struct SmtpTemplate {
    std::string enabled, recipient, sender, serverPort, server, authEnabled, userName, password;
  };
  struct FtpTemplate {
    std::string enabled, secureEnabled, server, serverPort, userName, password, uploadPath;
    std::string trickleEnabled, trickleCap;
  };
  struct CifsTemplate {
    std::string enabled, networkPath, domain, userName, password;
  };
  struct SnapshotTemplate {
    std::optional<std::string> enabled;       // "snapshot.enable"
    std::optional<std::string> recordSource;  // "record_source", a stream name such as "Stream 6"
  };
  // Each answers every key of the camera's answer, so a caller sees which elements the camera took:
  // a value that the camera refuses is missing from the answer, the others stay (only an answer
  // without any key=value line fails). A template with nothing to send, a camera without a record, or any other failure before sending is
  // the failure "Invalid parameter" and sends nothing.
  static Pairs updateSMTPDetail(CameraTarget camera, SmtpTemplate smtp);
  static Pairs updateFTPDetail(CameraTarget camera, FtpTemplate ftp);
  static Pairs updateCIFSDetail(CameraTarget camera, CifsTemplate cifs);
  // prefix: "" or a sensor number followed by "." ("2.").
  static Pairs updateSnapshot(CameraTarget camera, SnapshotTemplate snapshot, std::string prefix);
  // The first run of decimal digits as a number; 0 without one. Throws std::out_of_range when the run
  // does not fit 64 bits.
  static std::int64_t getApiNumber(std::string_view text);
};

}  // namespace cvm
