#pragma once
// Asking the link who holds an IPv4 address, with ARP probes (RFC 5227: sender address 0.0.0.0, so
// that the probe itself claims nothing and changes no peer's table). Used before an address is handed
// out to a camera, and to see that a camera answers at its new address.
#include <chrono>
#include <optional>
#include <string>

#include "platform/neighbour_table.hpp"
#include "util/runtime.hpp"

namespace cvm {

struct ArpProbeTiming {
  int probes = 3;                              // requests sent, `interval` apart
  std::chrono::milliseconds interval{250};
  std::chrono::milliseconds lastWait{500};     // listening after the last request
};

// The MAC ("aa-bb-cc-dd-ee-ff") of the first host that claims `ip` on the interface (an ARP packet
// from another link-layer address whose sender address is `ip`), or none when nobody does within the
// probes. Stops at the first claim. Runs on the caller's executor and holds no thread while it waits
// for replies, so probes (each up to seconds) never queue behind, or hold up, the blocking pool.
// Needs CAP_NET_RAW, and says so when it is missing.
Task<NeighbourResult<std::optional<std::string>>> awaitArpProbe(std::string interfaceName, std::string ip,
                                                                ArpProbeTiming timing = {});
// The same for a caller that is not on an event loop: blocks for the length of the probes.
NeighbourResult<std::optional<std::string>> probeArpAddress(const std::string& interfaceName, const std::string& ip,
                                                            ArpProbeTiming timing = {});

}  // namespace cvm
