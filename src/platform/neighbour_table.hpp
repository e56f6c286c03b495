#pragma once
// The host's IPv4 neighbour (ARP) table over rtnetlink: read one interface's rows, add a permanent
// row, delete a row. Every call is bounded in time, and a refused change (no CAP_NET_ADMIN) comes
// back as a clear failure, never as an exception.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace cvm {

// One row as the rest of the program shows it: dotted address, MAC as six lower-case pairs joined
// by "-", and "dynamic" or "static".
struct NeighbourRow {
  std::string ip;
  std::string mac;
  std::string type;
  bool operator==(const NeighbourRow&) const = default;
};

// The failure of one table operation: a message and a code (a negative libnl error, an errno, or
// 0 when the operation ran and found nothing).
struct NeighbourFailure {
  std::string message;
  int code = 0;
};

template <class T>
using NeighbourResult = std::variant<T, NeighbourFailure>;

// The row of one rtnetlink neighbour, or none when it is not a usable IPv4 row (another family, no
// link-layer address of six bytes, a row still being resolved or failed). NUD_PERMANENT and
// NUD_NOARP rows are "static", every other state with an address "dynamic".
std::optional<NeighbourRow> neighbourRow(int family, std::span<const std::uint8_t> destination,
                                         std::span<const std::uint8_t> linkAddress, int state);

// An IPv4 address of the host with its interface and prefix length.
struct LocalAddress {
  std::string interfaceName;
  int interfaceIndex = 0;
  std::string ip;
  int prefixLength = 0;
};
// The host's IPv4 addresses as rtnetlink lists them.
NeighbourResult<std::vector<LocalAddress>> localIpv4Addresses(std::chrono::milliseconds limit);
// Whether `ip` lies on one of the subnets of the interface named `interfaceName`, other than as that
// subnet's network or broadcast address.
bool onInterfaceSubnet(const std::vector<LocalAddress>& addresses, const std::string& interfaceName,
                       const std::string& ip);
// The same for every address from `first` to `last`: all on one subnet of the interface, none of
// them its network or broadcast address (false when `first` lies above `last`).
bool rangeOnInterfaceSubnet(const std::vector<LocalAddress>& addresses, const std::string& interfaceName,
                            const std::string& first, const std::string& last);

// The rows of the interface that holds the IPv4 address `interfaceIp`. Blocking; call off the loop.
NeighbourResult<std::vector<NeighbourRow>> readNeighbours(const std::string& interfaceIp,
                                                          std::chrono::milliseconds limit);
// Adds (or replaces) the permanent row ip -> mac on the named interface. `mac` in either ":" or "-"
// form. Blocking.
NeighbourResult<std::monostate> addPermanentNeighbour(const std::string& interfaceName, const std::string& ip,
                                                      const std::string& mac, std::chrono::milliseconds limit);
// Deletes the row of ip on the named interface. Blocking. A row that is not there: code 0,
// "No ARP entry found for <ip>.".
NeighbourResult<std::monostate> deleteNeighbour(const std::string& interfaceName, const std::string& ip,
                                                std::chrono::milliseconds limit);

}  // namespace cvm
