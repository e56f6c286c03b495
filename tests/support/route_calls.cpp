/*
 * Runs a route on the loop thread and hands the reply back to the calling test, and filters what
 * the fake camera recorded.
 */
#include "support/route_calls.hpp"

namespace cvm::test {

Reply dispatchOnLoop(LoopThread& loop, const RouteTable& table, Request request) {
  // The request moves into the coroutine's frame; the table stays a reference and must outlive the
  // call.
  return loop.onLoop([](const RouteTable& t, Request r) -> Task<Reply> { co_return co_await t.dispatch(r); }(
      table, std::move(request)));
}

Reply dispatchOnLoop(LoopThread& loop, const RouteTable& table, std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.setTarget(std::move(target));
  return dispatchOnLoop(loop, table, std::move(r));
}

std::vector<std::string> loggedInTargets(const FakeCamera& camera) {
  std::vector<std::string> out;
  for (const auto& r : camera.requests())
    if (r.headers.has("Authorization")) out.push_back(r.target);
  return out;
}

}  // namespace cvm::test
