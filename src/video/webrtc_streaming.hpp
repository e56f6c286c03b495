#pragma once
// Live view: a path on the media relay whose source is one camera's image source. For a kAPI camera
// the relay runs the transcoder on demand and takes what it publishes; for an ONVIF camera the relay
// pulls the camera's stream address itself. The video never passes through this program.
#include <optional>
#include <string>
#include <string_view>

#include "core/camera/camera_records.hpp"
#include "util/runtime.hpp"

namespace cvm {

// The relay's control interface on this machine.
inline constexpr const char* kRelayControl = "http://localhost:9997";

// How the relay answered an add or change request.
enum class RelayAnswer {
  accepted,       // 200
  alreadyExists,  // 400 that says the path already exists (add only): change it to what was asked
  refused,        // anything else: "Non-200 response"
};

class WebrtcStreaming {
 public:
  // Registers the path of the camera and image source on the relay and gives the path name.
  // Throws CustomError (or the failure of the camera or relay exchange); the route answers it.
  static Task<std::string> addWebrtcPath(std::optional<std::string> cameraType,
                                         std::optional<std::string> imageSourceId,
                                         std::optional<std::string> ipAddress, std::optional<std::string> mac,
                                         std::string relayControl = kRelayControl);

  // The MAC without ":", the address without ".", then the image source id.
  static std::string getPathName(std::string_view ipAddress, std::string_view mac, std::string_view imageSourceId);

  // The stream address of a kAPI camera, or none (no Stream.Count, no such stream, a camera error body).
  static Task<std::optional<std::string>> _fetchAndParseStreamUrl(std::string imageSourceId, std::string mac,
                                                                  std::string ipAddress);
  // "<base URL>/element.cgi?action=read&group=Stream.Count&group=Stream.*"
  static Task<std::string> _getStreamUrl(std::string mac, std::string ipAddress);
  // Stream.<stride * n>.URL of a read reply; n is the image source id ("1" when empty), the stride 3
  // when Stream.Count is a multiple of 3, else 4.
  static std::optional<std::string> streamUrlOf(std::string_view body, std::string_view imageSourceId);
  static int streamStride(long long streamCount) { return streamCount % 3 == 0 ? 3 : 4; }

  // The address with the login as its user information, both percent-encoded (unreserved characters
  // stay), in place of any it had. A login with an empty user name or password leaves the address
  // as it is. None when the address cannot be read as scheme://authority...
  static std::optional<std::string> withLogin(std::string_view streamUrl, const CameraLogin& login);
  // Whether an address may go into the transcoder command or the relay's source: rtsp:// or rtsps://
  // with a host, and no white space, control character, quote, backslash or "$" that the relay's
  // command splitting would read.
  static bool usableStreamUrl(std::string_view streamUrl);
  // The command the relay runs on demand to publish a kAPI camera's stream as H.264 baseline.
  static std::string transcoderCommand(std::string_view streamUrl, std::string_view pathName);

  // The relay's verdicts on an add and on a change request.
  static RelayAnswer addAnswer(unsigned status, std::string_view body);
  static RelayAnswer patchAnswer(unsigned status) { return status == 200 ? RelayAnswer::accepted : RelayAnswer::refused; }

  // The JSON bodies of the control requests, members in this order.
  static std::string publisherPathBody();                          // {"source":"publisher","overridePublisher":true}
  static std::string onDemandCommandBody(std::string_view command);  // {"runOnDemand":...,"runOnDemandRestart":true}
  static std::string pulledSourceBody(std::string_view streamUrl);   // {"source":...,"sourceOnDemand":true}
};

}  // namespace cvm
