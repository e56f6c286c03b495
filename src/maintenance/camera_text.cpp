#include "maintenance/camera_text.hpp"

#include "core/camera/camera_reply.hpp"

namespace cvm {

Reply toReply(const Result<CameraText>& result) { return toReply(Result<CameraText>(result)); }

Reply toReply(Result<CameraText>&& result) {
  if (result.isError()) return failureReply(result.fault());
  // Built member by member: a braced list would copy the text once more.
  Json body = Json::object();
  body["status"] = true;
  body["data"] = std::move(result).value().data;
  return Reply::json(body, 200);
}

}  // namespace cvm
