// The on-screen display, movement, naming and audio routes: read the camera and the values, call one
// operation, answer its result.
#include "video/camera_control_routes.hpp"

#include <limits>

#include "core/camera/camera_reply.hpp"
#include "core/camera/common_utils.hpp"
#include "util/text_codec.hpp"
#include "video/audio.hpp"
#include "video/general_configuration.hpp"
#include "video/osd_configuration.hpp"

namespace cvm {
namespace {

using Osd = OsdConfiguration;
using G = GeneralConfiguration;
using Params = std::span<const std::string>;

// The OSD update routes: one value parameter, then imageSourceId.
using OsdUpdate = Task<Result<CameraReplyText>> (*)(CameraTarget, std::string, std::string);

// Builds a handler for operations of the common shape. Only the pointer valueName is captured, so
// it must outlive the handler; the string literals passed at registration do.
Handler osdUpdate(const char* valueName, OsdUpdate op) {
  return cameraRoute([valueName, op](CameraTarget c, const Request& r) {
    return op(std::move(c), r.require(valueName), r.require("imageSourceId"));
  });
}

// A whole number; anything else is the plain-text 500.
int wholeNumber(const Request& r, std::string_view name) {
  // parseDecimal works in 64 bits, so 3000000000 parses but exceeds the int maximum of 2147483647
  // and is rejected here instead of being changed by the cast. The code after the test relies on
  // rejectParameter not returning, since n may be empty.
  auto n = text::parseDecimal(r.require(name));
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
    rejectParameter(MissingAnswer::internalServerError, name);
  return static_cast<int>(*n);
}

// The switch and its key have the same parameter names for input and output; the other three names
// differ and come from the caller. Nothing is required here: absent values stay empty and update()
// leaves them out.
AudioChange audioChange(const Request& r, const char* enabled, const char* source, const char* volume) {
  return AudioChange{r.param("audioEnabled"), r.param("audioStreamKey"), r.param(enabled), r.param(source),
                     r.param(volume)};
}

// No camera is asked on the paths that use this, so the friendly name is a fixed "-" that keeps
// the field present.
Reply namedGroup(const std::string& group) {
  return successReply(Json{{"groupingName", group}, {"System.FriendlyName", "-"}});
}

// Answers from the stored record alone. An unknown MAC and a known camera without a group look the
// same here: both give status false with HTTP 200.
Task<Reply> getGroupName(const Request& r, Params) {
  r.require("ipaddress");  // required, though no camera is asked
  std::string mac = r.require("mac");
  std::optional<std::string> group = co_await G::getGroupingName(mac);
  try {
    if (!group) co_return Reply::json(Json{{"status", false}, {"error", "Group name not found for MAC: " + mac}}, 200);
    co_return namedGroup(*group);
  } catch (const std::exception& e) {
    co_return CommonUtils::handleCatchErrors(e);
  }
}

Task<Reply> updateIndividualGroupName(const Request& r, Params) {
  r.require("ipaddress");  // required, though no camera is asked
  std::string mac = r.require("mac");
  std::string group = r.require("groupingName");
  // The group is copied into the call because the reply below still needs it, while the MAC can be
  // moved.
  Result<Done> stored = co_await G::postGroupingName(std::move(mac), group);
  if (stored.isError()) co_return failureReply(stored.fault());
  co_return namedGroup(group);
}

Task<Reply> getGroupNameList(const Request&, Params) {
  std::vector<std::string> names = co_await G::getGroupNameList();
  co_return successReply(Json{{"groupNameList", names}});
}

// Takes a name alone, with no camera: it adds to what getGroupNameList reads, whereas
// updateIndividualGroupName sets the group in one camera's record.
Task<Reply> saveGroupName(const Request& r, Params) {
  std::string name = r.require("groupName");
  co_await G::saveGroupName(std::move(name));
  co_return successReply();
}

}  // namespace

// Fills the table with this group's routes. All of them are GET, those that change a camera or the
// store included, so the method does not tell a read from a write. Values are read from the
// request inside each handler, before the operation is called.
void registerCameraControlRoutes(RouteTable& t) {
  // On-screen display.
  t.get("/api/updateOsdEnabled_1", osdUpdate("osdEnabled_1", Osd::updateOsdCameraNameEnabled));
  // Three routes share the parameter name coOrdinates; which overlay moves is decided by the
  // operation given here, not by the request.
  t.get("/api/updateOsdPosition1", osdUpdate("coOrdinates", Osd::updateOsdCoordinatesPosition1));
  t.get("/api/updateDateTimeEnabled", osdUpdate("osdEnabled_2", Osd::updateOsdDateTimeEnabled));
  t.get("/api/updateOsdDateTimePosition", osdUpdate("coOrdinates", Osd::updateOsdDateTimePosition));
  t.get("/api/updateOsdDateTimeFormat", osdUpdate("format", Osd::updateOsdDateTimeFormat));
  t.get("/api/updateOsdUserDefinedEnabled", osdUpdate("osdEnabled_3", Osd::updateOsdUserDefinedEnabled));
  t.get("/api/updateOsdUserDefinedPosition", osdUpdate("coOrdinates", Osd::updateOsdUserDefinedPosition));
  t.get("/api/updateOsdTextValue", osdUpdate("textValue", Osd::updateOsdTextValue));
  // Takes two values besides imageSourceId, so it does not fit OsdUpdate and needs its own lambda.
  t.get("/api/updateTextSize", cameraRoute([](CameraTarget c, const Request& r) {
          return Osd::updateOsdTextSize(std::move(c), r.require("height"), r.require("width"),
                                        r.require("imageSourceId"));
        }));
  t.get("/api/getOsd", cameraRoute([](CameraTarget c, const Request& r) {
          return Osd::getOsdConfigData(std::move(c), r.require("imageSourceId"));
        }));

  // Movement.
  t.get("/api/ptrRotateStop", cameraRoute([](CameraTarget c, const Request&) { return G::ptrRotateStop(std::move(c)); }));
  // The speed must be a whole number: "-20" is passed on as -20, while "1.5" is rejected before
  // anything is sent to the camera.
  t.get("/api/ptrRightLeftRotate", cameraRoute([](CameraTarget c, const Request& r) {
          return G::ptrControl(std::move(c), wholeNumber(r, "rotate"));
        }));
  // Unlike rotate above, the three speeds stay text and go into the query as they came.
  t.get("/api/ptzControl", cameraRoute([](CameraTarget c, const Request& r) {
          return G::ptzControl(std::move(c), r.require("pan"), r.require("tilt"), r.require("zoom"));
        }));

  // Names and groups.
  t.get("/api/getGroupName", getGroupName);
  t.get("/api/updateIndividualGroupName", updateIndividualGroupName);
  t.get("/api/getProductName", cameraRoute([](CameraTarget c, const Request&) { return G::getProductName(std::move(c)); }));
  // The two values go to different places: friendlyName to the camera, groupingName to the stored
  // record.
  t.get("/api/updateProductName", cameraRoute([](CameraTarget c, const Request& r) {
          return G::postProductName(std::move(c), r.require("friendlyName"), r.require("groupingName"));
        }));
  t.get("/api/getGroupNameList", getGroupNameList);
  t.get("/api/saveGroupName", saveGroupName);

  // Audio.
  t.get("/api/getAudioOutput", cameraRoute([](CameraTarget c, const Request& r) {
          // Despite the path, this sends changes: outputAudioEnabled=yes, for example, becomes
          // Audio.Out.Enabled=yes. A request with none of the values gets "Invalid parameter".
          return Audio::getAudioOutput(std::move(c),
                                       audioChange(r, "outputAudioEnabled", "outputAudioSource", "audioOutputVolume"));
        }));
  t.get("/api/getAudioInput", cameraRoute([](CameraTarget c, const Request& r) {
          return Audio::getAudioInput(std::move(c),
                                      audioChange(r, "inputAudioEnabled", "inputAudioSource", "audioInputVolume"));
        }));
  // Only this route replaces the default target rules, so that a missing camera parameter is
  // answered as an invalid parameter.
  TargetRules checked;
  checked.answer = MissingAnswer::invalidParameter;
  t.get("/api/getAudioData",
        cameraRoute([](CameraTarget c, const Request&) { return Audio::getAudioData(std::move(c)); }, checked));
}

}  // namespace cvm
