#pragma once
// What a request may do to the host's neighbour table: a permanent row is made or removed only for an
// address on the interface's own subnet that is neither an address of this host nor one of the
// interface's gateways, and made only for an individual (unicast) MAC. Rows in the table outlive the
// program, so one wrong request would otherwise pin the gateway to any link-layer address.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/neighbour_table.hpp"

namespace cvm {

// What the checks need to know of the host.
struct NeighbourGuard {
  std::vector<LocalAddress> locals;  // the host's IPv4 addresses
  std::vector<std::string> gateways;  // the gateways of routes through the interface, dotted
};

// The host's addresses and the gateways of the routes through the interface named `interfaceName`,
// in the calling thread's network namespace. Blocking; call off the loop.
NeighbourResult<NeighbourGuard> readNeighbourGuard(const std::string& interfaceName, std::chrono::milliseconds limit);

// The IPv4 gateways (dotted) of the routes through `interfaceName` in a routing table written as
// /proc/net/route writes it.
std::vector<std::string> gatewaysInRouteTable(std::string_view table, const std::string& interfaceName);

// Six pairs of hexadecimal digits joined by ":" or "-", an individual address, not all zeros.
bool isUnicastMac(std::string_view mac);

// Why the row of `ip` on the interface must not be touched, or none when it may be.
std::optional<std::string> neighbourAddressProblem(const NeighbourGuard& guard, const std::string& interfaceName,
                                                   const std::string& ip);
// The same for a permanent row ip -> mac, which also needs a unicast MAC.
std::optional<std::string> neighbourRowProblem(const NeighbourGuard& guard, const std::string& interfaceName,
                                               const std::string& ip, const std::string& mac);

}  // namespace cvm
