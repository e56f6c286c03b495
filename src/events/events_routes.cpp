// The routes of event actions, alarm inputs and outputs, notification targets, snapshots, event
// recording and the memory card: read the camera and the values, call one operation, answer its result.
#include "events/events_routes.hpp"

#include "core/camera/camera_reply.hpp"
#include "events/edge_recording.hpp"
#include "events/events_actions.hpp"

namespace cvm {
namespace {

using A = EventsActions;
using E = EdgeRecording;

// A route whose operation takes one value parameter after the camera.
template <class Op>
Handler withValue(Op op, std::string name) {
  // The handler outlives registration, so it owns the operation pointer and the parameter name.
  // The operations take their arguments by value, so the task returned here does not depend on the
  // request's strings.
  return cameraRoute([op, name = std::move(name)](CameraTarget c, const Request& r) { return op(std::move(c), r.require(name)); });
}

// A route whose operation takes the number "action" and one value parameter.
template <class Op>
Handler numberAndValue(Op op, std::string name) {
  // The number is read from "action" for alarm inputs and outputs as well, since they share this
  // helper. It is passed before the value, matching the operations' parameter order; both are
  // strings, so the compiler would not notice a swap.
  return cameraRoute([op, name = std::move(name)](CameraTarget c, const Request& r) {
    return op(std::move(c), r.require("action"), r.require(name));
  });
}

// A route whose operation takes one value and the image source.
template <class Op>
Handler valueAndSource(Op op, std::string name) {
  // Here the value comes first and the image source last, the reverse of the number-first order in
  // numberAndValue. An operation given to this helper must declare its parameters that way.
  return cameraRoute([op, name = std::move(name)](CameraTarget c, const Request& r) {
    return op(std::move(c), r.require(name), r.require("imageSourceId"));
  });
}

// A route whose operation needs nothing but the camera; the request's other values are not looked
// at.
template <class Op>
Handler cameraOnly(Op op) {
  return cameraRoute([op](CameraTarget c, const Request&) { return op(std::move(c)); });
}

}  // namespace

// The operations are static members, so their addresses are plain function pointers that the
// helpers can call without an object.
void registerEventActionRoutes(RouteTable& t) {
  t.get("/api/updateActionCisf", numberAndValue(&A::updateActionCisf, "enabled"));
  t.get("/api/updateActionFtp", numberAndValue(&A::updateActionFtp, "enabled"));
  t.get("/api/updateActionSmtp", numberAndValue(&A::updateActionSmtp, "enabled"));
  t.get("/api/updateActionSnapshot", numberAndValue(&A::updateActionSnapshot, "enabled"));
  t.get("/api/updateActionRecord", numberAndValue(&A::updateActionRecord, "enabled"));
  // Written out because the operation takes three values, more than the helpers pass. The order is
  // action, output number, switch, and all three are strings, so it must be kept in step with the
  // declaration by hand.
  t.get("/api/updateActionOutput", cameraRoute([](CameraTarget c, const Request& r) {
          return A::updateActionOutput(std::move(c), r.require("action"), r.require("value"), r.require("enabled"));
        }));
  t.get("/api/getActionData",
        cameraRoute([](CameraTarget c, const Request& r) { return A::getActionData(std::move(c), r.require("action")); }));
  t.get("/api/getActionEnableWarning", cameraOnly(&A::getActionEnableWarning));
  t.get("/api/getActionCount", cameraOnly(&A::getActionCount));

  // From here to the end of the function, "action" carries the number of an alarm output or input.
  // For example, action=2 and value=10 on this route update "DIO.Output.2.AlarmTimeout.Value" to
  // 10.
  t.get("/api/updateAlarmOutputDuration", numberAndValue(&A::updateAlarmOutputDuration, "value"));
  // The operation calls this argument type, but clients send it as "value", like the duration
  // above. The two routes write different elements, AlarmTimeout.Type and AlarmTimeout.Value.
  t.get("/api/updateAlarmOutputTime", numberAndValue(&A::updateAlarmOutputTime, "value"));
  t.get("/api/updateAlarmInputAction", numberAndValue(&A::updateAlarmInputAction, "value"));
  t.get("/api/updateAlarmInputNormal", numberAndValue(&A::updateAlarmInputNormal, "status"));
  t.get("/api/updateAlarmInputEnabled", numberAndValue(&A::updateAlarmInputEnabled, "enabled"));
  t.get("/api/getAlarmOutputData", cameraRoute([](CameraTarget c, const Request& r) {
          return A::getAlarmOutputData(std::move(c), r.require("action"));
        }));
  t.get("/api/getAlarmInputData", cameraRoute([](CameraTarget c, const Request& r) {
          return A::getAlarmInputData(std::move(c), r.require("action"));
        }));
  t.get("/api/getAlarmIOCount", cameraOnly(&A::getAlarmIOCount));
}

// Each update route writes one element, so changing a whole target takes several requests. The
// combined template updates are not registered here.
void registerEventTargetRoutes(RouteTable& t) {
  // The last argument is the query parameter that clients must send. It is chosen per route and
  // need not match the operation's own parameter name, so renaming it changes the interface.
  t.get("/api/updateSmtpEnabled", withValue(&A::updateSmtpEnabled, "enabled"));
  t.get("/api/updateMailServer", withValue(&A::updateMailServer, "mailServer"));
  t.get("/api/updatePortNumber", withValue(&A::updatePortNumber, "portNumber"));
  t.get("/api/updateFromAddress", withValue(&A::updateFromAddress, "fromAddress"));
  t.get("/api/updateSenderMailTo", withValue(&A::updateSenderMailTo, "mail"));
  t.get("/api/updateAuthEnabled", withValue(&A::updateAuthEnabled, "enabled"));
  t.get("/api/updateSmtpUserName", withValue(&A::updateSmtpUserName, "userName"));
  t.get("/api/updateSmtpPassword", withValue(&A::updateSmtpPassword, "password"));
  t.get("/api/updateEnableFtp", withValue(&A::updateEnableFtp, "enabled"));
  t.get("/api/updateEnableSecureFtp", withValue(&A::updateEnableSecureFtp, "enabled"));
  t.get("/api/updateFtpServer", withValue(&A::updateFtpServer, "ftpServer"));
  t.get("/api/updateFtpPort", withValue(&A::updateFtpPort, "ftpPort"));
  t.get("/api/updateFtpUserName", withValue(&A::updateFtpUserName, "updateFtpUserName"));
  t.get("/api/updateFtpPassword", withValue(&A::updateFtpPassword, "password"));
  t.get("/api/updateFtpUploadPath", withValue(&A::updateFtpUploadPath, "path"));
  t.get("/api/updateEnableFtpLTR", withValue(&A::updateEnableFtpLTR, "enabled"));
  t.get("/api/updateEnableFtpMTR", withValue(&A::updateEnableFtpMTR, "value"));
  t.get("/api/updateEnableCifs", withValue(&A::updateEnableCifs, "enabled"));
  t.get("/api/updateCifsNetWorkPath", withValue(&A::updateCifsNetWorkPath, "path"));
  t.get("/api/updateCifsDomainName", withValue(&A::updateCifsDomainName, "name"));
  t.get("/api/updateCifsUserName", withValue(&A::updateCifsUserName, "name"));
  t.get("/api/updateCifsPassword", withValue(&A::updateCifsPassword, "password"));
  t.get("/api/getSmtpData", cameraOnly(&A::getSmtpData));
  t.get("/api/getFtpData", cameraOnly(&A::getFtpData));
  t.get("/api/getCifsData", cameraOnly(&A::getCifsData));

  // Both snapshot routes also read "imageSourceId", which selects the element name: "2" leads to
  // "Record.2.Snapshot.StreamId".
  t.get("/api/updateSnapShotRecordSource", valueAndSource(&A::updateSnapShotRecordSource, "streamId"));
  t.get("/api/updateSnapShotEnabled", valueAndSource(&A::updateSnapShotEnabled, "enabled"));
}

// Unlike the two functions above, these routes do not all answer with pairs: the stream list, the
// monitored address and the card commands have result types of their own, each with its own
// toReply overload.
void registerRecordingRoutes(RouteTable& t) {
  t.get("/api/getStreamCount", cameraOnly(&E::getStreamCount));
  // The image source is required although the camera-wide settings do not use it.
  t.get("/api/getOfflineRecordSetting", cameraRoute([](CameraTarget c, const Request& r) {
          // The returned value is dropped; the call stands for its check alone.
          r.require("imageSourceId");
          return E::getOfflineRecordSetting(std::move(c));
        }));
  t.get("/api/upDatePostEvent", valueAndSource(&E::upDatePostEvent, "postEvent"));
  t.get("/api/upDatePreEvent", valueAndSource(&E::upDatePreEvent, "preEvent"));
  t.get("/api/upDateEnableEventRecord", valueAndSource(&E::upDateEnableEventRecord, "enabled"));
  t.get("/api/updateMonitoredIPAddress/", cameraRoute([](CameraTarget c, const Request& r) {
          // Checked in a statement of its own, so the image source is looked up before the
          // address. The operation takes only the address.
          r.require("imageSourceId");
          return E::updateMonitoredIPAddress(std::move(c), r.require("monitored_IPAddress"));
        }));
  t.get("/api/getRecordSourceData/", cameraRoute([](CameraTarget c, const Request& r) {
          return E::getRecordSourceData(std::move(c), r.require("imageSourceId"));
        }));
  // The value must be a whole number, because the operation throws on other text before it sends
  // anything. The same holds for "record_status" on the next route.
  t.get("/api/updateRecordSource/", valueAndSource(&E::updateRecordSourceStatus, "source_record"));
  // The image source is read and passed on, yet the element updated is "Record.Enabled" for every
  // source.
  t.get("/api/updateRecordStatus/", valueAndSource(&E::updateRecordStatus, "record_status"));
  t.get("/api/getRecordStatus1/", cameraRoute([](CameraTarget c, const Request& r) {
          return E::getRecordStatus1(std::move(c), r.require("imageSourceId"));
        }));
  t.get("/api/getRecordStatus/", cameraOnly(&E::getRecordStatus));

  // Generic because the four card operations do not share one type: the status returns pairs, the
  // three commands a CardCommand. The pointer is captured by value, so the handlers stay valid
  // after this function and its local helper are gone.
  auto card = [](auto op) {
    return cameraRoute([op](CameraTarget c, const Request& r) { return op(std::move(c), r.require("imageSourceId")); });
  };
  // For these four routes "imageSourceId" holds the camera's storage id and not an image source
  // number.
  t.get("/api/getSDCardStatus/", card(&E::getSDCardStatus));
  t.get("/api/mountMemoryCard/", card(&E::mountMemoryCard));
  t.get("/api/unmountMemoryCard/", card(&E::unmountMemoryCard));
  t.get("/api/formatMemoryCard/", card(&E::formatMemoryCard));
}

}  // namespace cvm
