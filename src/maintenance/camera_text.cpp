#include "maintenance/camera_text.hpp"

#include "core/camera/camera_reply.hpp"

namespace cvm {

Reply toReply(const Result<CameraText>& result) {
  if (result.isError()) return failureReply(result.fault());
  return successReply(Json{{"data", result.value().data}});
}

}  // namespace cvm
