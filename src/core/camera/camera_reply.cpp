#include "core/camera/camera_reply.hpp"

#include "core/camera/common_utils.hpp"
#include "util/console.hpp"

namespace cvm {

const char* toString(FailureKind kind) {
  switch (kind) {
    case FailureKind::loginRefused: return "login refused";
    case FailureKind::timedOut: return "timed out";
    case FailureKind::slowAnswer: return "over the operation's time limit";
    case FailureKind::unreachable: return "unreachable";
    case FailureKind::busy: return "busy";
    case FailureKind::cameraError: return "camera error";
    case FailureKind::unreadableReply: return "unreadable reply";
    case FailureKind::badInput: return "bad input";
  }
  return "failure";
}

void logFailure(const Failure& failure) {
  console::info("camera operation failed ({}): {}", toString(failure.kind), CommonUtils::maskSensitiveData(failure.text));
}

Reply failureReply(const Failure& failure) {
  logFailure(failure);
  return CommonUtils::parseErrorHandling(failure.text);
}

Reply successReply(Json members) {
  Json body{{"status", true}};
  for (auto& [k, v] : members.items()) body[k] = std::move(v);
  return Reply::json(body, 200);
}

Reply toReply(const Result<OrderedPairs>& result) {
  if (result.isError()) return failureReply(result.fault());
  try {
    Json body = Json::object();
    body["status"] = true;
    for (const auto& [k, v] : result.value()) body[k] = v;
    return Reply::json(body, 200);
  } catch (const std::exception& e) {
    return CommonUtils::handleCatchErrors(e);
  }
}

Reply toReply(const Result<Done>& result) {
  if (result.isError()) return failureReply(result.fault());
  return successReply();
}

}  // namespace cvm
