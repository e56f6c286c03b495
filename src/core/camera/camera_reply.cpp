#include "core/camera/camera_reply.hpp"

#include <string_view>
#include <unordered_map>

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

namespace {

// {"status": true, <pairs>} as member by member assignment would make it (a repeated key keeps its first
// place and takes its last value), in time linear in the pairs: an object of this JSON type looks a key
// up by walking its members, so 65,535 assignments would take quadratic time.
Json statusAndPairs(const OrderedPairs& pairs) {
  Json body = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(body.get_ref<Json::object_t&>());
  members.reserve(pairs.size() + 1);
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(pairs.size() + 1);
  auto put = [&](const std::string& key, Json value) {
    auto [at, fresh] = position.try_emplace(key, members.size());
    if (fresh) members.emplace_back(key, std::move(value));
    else members[at->second].second = std::move(value);
  };
  static const std::string kStatus = "status";
  put(kStatus, true);
  for (const auto& [k, v] : pairs) put(k, v);
  return body;
}

}  // namespace

Reply toReply(const Result<OrderedPairs>& result) {
  if (result.isError()) return failureReply(result.fault());
  try {
    return Reply::json(statusAndPairs(result.value()), 200);
  } catch (const std::exception& e) {
    return CommonUtils::handleCatchErrors(e);
  }
}

std::size_t replyBytes(const OrderedPairs& pairs) {
  std::size_t bytes = 0;
  for (const auto& [k, v] : pairs) bytes += k.size() + v.size();
  return bytes;
}

Reply toReply(const Result<Done>& result) {
  if (result.isError()) return failureReply(result.fault());
  return successReply();
}

}  // namespace cvm
