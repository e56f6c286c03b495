#pragma once
// Pass-through to the media relay's WebRTC endpoint (WHEP) on this machine.
#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

inline constexpr const char* kRelayEndpoint = "http://127.0.0.1:8889";

// Forwards the request to the relay and answers the relay's reply (gzip decoded, Location inside
// the relay rewritten to this service). A relay that cannot be reached throws.
Task<Reply> passToRelay(const Request& request, std::string endpoint = kRelayEndpoint);

}  // namespace cvm
