#pragma once
// The boundary of a camera route: a typed result becomes the reply that the route's contract fixes,
// and a failure is written to the console once, masked. A new camera route is a few lines:
//
//   t.get("/api/updateTimeZone/", cameraRoute([](CameraTarget camera, const Request& r) {
//     return DateAndTime::updateTimeZone(std::move(camera), r.require("time_zone"));
//   }));
#include <span>
#include <string>
#include <utility>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/routes/route_table.hpp"

namespace cvm {

// 500 {"status": false, "error": <text>}.
Reply failureReply(const Failure& failure);
// 200 {"status": true} followed by the members of the object.
Reply successReply(Json members = Json::object());
// 200 {"status": true} followed by the pairs (a "status" pair takes the leading place).
Reply toReply(const Result<OrderedPairs>& result);
// 200 {"status": true}.
Reply toReply(const Result<Done>& result);
// Writes "camera operation failed (<kind>): <text>" to the console, secrets masked.
void logFailure(const Failure& failure);

// The text a reply is made of, for results that may hold much of it (decodeWhereItFits's measure).
std::size_t replyBytes(const OrderedPairs& pairs);

// toReply(result); off the loop when the result holds more text than the loop should walk (a
// 4 MiB settings reply, a camera's log), by the rule of decodeWhereItFits.
template <class R>
Task<Reply> replyOf(R result) {
  std::size_t bytes = 0;
  if constexpr (requires { replyBytes(result.value()); }) {
    if (result.isSuccess()) bytes = replyBytes(result.value());
  }
  auto make = [r = std::move(result)]() mutable { return toReply(std::move(r)); };
  Reply reply = co_await decodeWhereItFits(bytes, std::move(make));
  co_return reply;
}

// A route handler: reads the camera by the rules, awaits op(target, request) (a Task of a Result that
// toReply answers) and returns its reply. A missing parameter is answered as the rules say; whatever
// else escapes op is the plain-text 500.
template <class Op>
Handler cameraRoute(Op op, TargetRules rules = {}) {
  return [op = std::move(op), rules](const Request& request, std::span<const std::string>) -> Task<Reply> {
    CameraTarget target = co_await CameraTarget::read(request, rules);
    auto result = co_await op(std::move(target), request);
    Reply reply = co_await replyOf(std::move(result));
    co_return reply;
  };
}

}  // namespace cvm
