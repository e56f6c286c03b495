#pragma once
// A request dispatched through a route table on the loop thread, as the server dispatches it, and what
// a fake camera received: the two halves of most route tests.
#include <string>
#include <vector>

#include "core/routes/route_table.hpp"
#include "support/fake_camera.hpp"
#include "support/loop_thread.hpp"

namespace cvm::test {

Reply dispatchOnLoop(LoopThread& loop, const RouteTable& table, Request request);
Reply dispatchOnLoop(LoopThread& loop, const RouteTable& table, std::string method, std::string target);

// The raw targets of the requests that reached the camera with a login, in order.
std::vector<std::string> loggedInTargets(const FakeCamera& camera);

}  // namespace cvm::test
