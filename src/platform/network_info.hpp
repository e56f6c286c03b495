#pragma once
// The host's network interfaces and the two replies built from them: /api/networks (connected IPv4
// addresses with their interface names) and /api/accessIp (the address under which this host is
// reached). The listing is a parameter so that the replies can be checked against any host.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvm {

using Json = nlohmann::ordered_json;

struct InterfaceAddress {
  bool ipv6 = false;
  std::string text;  // as inet_ntop writes it
};

struct NetworkInterface {
  std::string name;
  bool up = false;                          // IFF_UP
  bool running = false;                     // IFF_RUNNING: the link is connected
  bool loopback = false;                    // IFF_LOOPBACK
  bool wireless = false;                    // /sys/class/net/<name>/wireless exists
  std::vector<InterfaceAddress> addresses;  // IPv4 and IPv6, in the system's order
};

// A dotted-quad IPv4 address as a number in host order; none for any other text.
std::optional<std::uint32_t> ipv4Number(const std::string& text);

// The host's interfaces in getifaddrs order, each with all of its IPv4 and IPv6 addresses.
std::vector<NetworkInterface> listNetworkInterfaces();

// Loopback (127.0.0.0/8, ::1) or link-local (169.254.0.0/16, fe80::/10).
bool isLoopbackOrLinkLocal(const InterfaceAddress& address);

// [{"ip", "type"}...]: the IPv4 addresses (no loopback, no link-local) of the interfaces that are up
// and running, "type" being the interface's name.
Json networksReply(const std::vector<NetworkInterface>& interfaces);
Json networksReply();

// The IPv4 address of the first wireless interface that is up; else the first address (either
// family, no loopback or link-local) of the first up, non-loopback, non-wireless interface that has
// an IPv4 address; else null.
Json accessIpReply(const std::vector<NetworkInterface>& interfaces);
Json accessIpReply();

}  // namespace cvm
