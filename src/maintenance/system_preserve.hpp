#pragma once
// Whole-camera maintenance: the camera-call log, the camera's own logs, configuration backup and
// restore (the camera's pages under /php/), reboot and factory reset (kAPI, with ONVIF behind it).
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/routes/request.hpp"
#include "util/runtime.hpp"
#include "maintenance/camera_text.hpp"

namespace cvm {

namespace maintenance {
// A camera log as shown: the camera writes the line breaks of its logs as the two characters "\" and
// "n".
std::string logText(std::string body);
// Whether the camera took a maintenance command: accepted (status 200, no error page), and the body
// holds no "404" of its own (a page saying that the CGI is missing; "1404" or "4040" are other numbers).
bool takenByCamera(const FetchResult& result);
}  // namespace maintenance

class SystemPreserve {
 public:
  // The program's own camera-call log, whole.
  static Task<Result<CameraText>> downloadKAPILogs();
  static Task<FetchResult> downloadKAPILogsXML();

  // selectAll "0": the log `logType` in the reply. Anything else: the system, boot and audit logs
  // written into a folder that the user picks; "File Saved Successfully!". The camera is reached at
  // its stored address; a MAC without a record escapes (plain-text 500).
  static Task<Result<CameraText>> getLogs(std::string mac, std::string logType, std::string imageSourceId,
                                          std::string selectAll);
  static Task<FetchResult> getLogsDataXML(CameraTarget camera, std::string logType, std::string imageSourceId);

  // The camera's backup, saved byte for byte as Downloads/<MAC without ":">/<same>.bin.
  static Task<Result<Done>> backUp(CameraTarget camera);
  // Sends the uploaded form part "file" to the camera's restore page. The saved backup stays as it is.
  static Task<Result<Done>> reStore(const Request& request, CameraTarget camera);

  // kAPI reboot; when the camera does not take it, the ONVIF reboot.
  static Task<Result<Done>> reBoot(CameraTarget camera);
  // kAPI factory reset; the record is forgotten, and the reply comes 20 seconds later. When the camera
  // does not take it, the ONVIF factory default ("hard" for preserve "0", else "soft"). A camera
  // without a record is not sent anything: "no record".
  static Task<Result<Done>> reSet(CameraTarget camera, std::string preserve);

  static Task<FetchResult> reBootXML(CameraTarget camera);
  static Task<FetchResult> reSetXML(CameraTarget camera, std::string preserve);
};

}  // namespace cvm
