/*
 * Answers the streaming URL request with the name of a WebRTC path added for the camera, and
 * passes the same route table on to the configuration and camera control routes.
 */
#include "video/video_routes.hpp"

#include "core/camera/camera_reply.hpp"
#include "core/camera/common_utils.hpp"
#include "video/picture_routes.hpp"
#include "video/camera_control_routes.hpp"
#include "video/webrtc_streaming.hpp"

namespace cvm {
namespace {

// The request is held by reference across the co_await, so it must outlive the task; the relay
// text is the coroutine's own copy.
Task<Reply> streamingUrl(const Request& r, std::string relayControl) {
  try {
    std::string pathName = co_await WebrtcStreaming::addWebrtcPath(r.param("cameraType"), r.param("imageSourceId"),
                                                                   r.param("ipAddress"), r.param("mac"),
                                                                   std::move(relayControl));
    co_return successReply(Json{{"stream_path_name", pathName}});
  } catch (const std::exception& e) {
    // An exception ends here as a reply, so the caller of the route gets an answer instead of a
    // throw.
    Reply reply = CommonUtils::handleCatchErrors(e);
    logFailure(Failure{FailureKind::cameraError, failureText(e)});
    co_return reply;
  }
}

}  // namespace

void registerVideoRoutes(RouteTable& t, std::string relayControl) {
  // Captured by value because the handler runs after this function's parameter is gone.
  t.get("/api/streamingUrl", [relayControl](const Request& r, std::span<const std::string>) {
    return streamingUrl(r, relayControl);
  });
  registerVideoConfigurationRoutes(t);
  registerCameraControlRoutes(t);
}

}  // namespace cvm
