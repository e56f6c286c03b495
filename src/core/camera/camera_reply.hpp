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

// A route handler: reads the camera by the rules, awaits op(target, request) (a Task of a Result that
// toReply answers) and returns its reply. A missing parameter is answered as the rules say; whatever
// else escapes op is the plain-text 500.
template <class Op>
Handler cameraRoute(Op op, TargetRules rules = {}) {
  return [op = std::move(op), rules](const Request& request, std::span<const std::string>) -> Task<Reply> {
    CameraTarget target = co_await CameraTarget::read(request, rules);
    auto result = co_await op(std::move(target), request);
    co_return toReply(result);
  };
}

}  // namespace cvm
