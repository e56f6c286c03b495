/*
 * Decides whether a row of the neighbour table may be changed. readNeighbourGuard takes one
 * snapshot of the host's addresses and the interface's gateways; the two problem functions then
 * test a request against it without asking the system again, and return the first objection as
 * text. The snapshot does not follow later changes, so it is best read just before the check.
 */
#include "platform/neighbour_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/network_info.hpp"

namespace cvm {
namespace {

// Empty when the file cannot be opened, which readNeighbourGuard takes as its cue to try the other
// path.
std::string readWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // tolower is undefined for negative values other than EOF, hence the cast.
  c = char(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::vector<std::string> gatewaysInRouteTable(std::string_view table, const std::string& interfaceName) {
  std::vector<std::string> out;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway;
    if (!(fields >> name >> destination >> gateway) || name != interfaceName) continue;
    std::uint32_t raw = 0;
    auto [end, ec] = std::from_chars(gateway.data(), gateway.data() + gateway.size(), raw, 16);
    // Zero marks a route without a gateway. Requiring the whole field to parse drops malformed
    // rows.
    if (ec != std::errc() || end != gateway.data() + gateway.size() || raw == 0) continue;
    // The kernel prints the address's bytes as a number of this host's byte order.
    in_addr a{};
    a.s_addr = raw;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

NeighbourResult<NeighbourGuard> readNeighbourGuard(const std::string& interfaceName, std::chrono::milliseconds limit) {
  auto locals = localIpv4Addresses(limit);
  if (auto* f = std::get_if<NeighbourFailure>(&locals)) return *f;
  NeighbourGuard guard;
  guard.locals = std::move(std::get<std::vector<LocalAddress>>(locals));
  // The routes of this thread's namespace; /proc/net is the process's first thread's.
  std::string table = readWhole("/proc/thread-self/net/route");
  if (table.empty()) table = readWhole("/proc/net/route");
  if (table.empty()) return NeighbourFailure{"Failed to read the routing table", -1};
  guard.gateways = gatewaysInRouteTable(table, interfaceName);
  return guard;
}

// Twelve digits and five separators make 17 characters. The first separator fixes the other four,
// so a mix of ":" and "-" fails here although parseMac in the table code accepts it.
bool isUnicastMac(std::string_view mac) {
  if (mac.size() != 17) return false;
  const char separator = mac[2];
  if (separator != ':' && separator != '-') return false;
  int bytes[6] = {};
  for (int i = 0; i < 6; ++i) {
    const std::size_t at = std::size_t(i) * 3;
    if (i > 0 && mac[at - 1] != separator) return false;
    const int high = hexDigit(mac[at]), low = hexDigit(mac[at + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = high * 16 + low;
  }
  const bool zero = std::all_of(std::begin(bytes), std::end(bytes), [](int b) { return b == 0; });
  // 01-00-5e-00-00-01 is refused because its first byte is odd.
  return !zero && (bytes[0] & 1) == 0;  // the group bit: multicast and broadcast
}

std::optional<std::string> neighbourAddressProblem(const NeighbourGuard& guard, const std::string& interfaceName,
                                                   const std::string& ip) {
  auto number = ipv4Number(ip);
  if (!number) return ip + " is not an IPv4 address";
  // Covers the addresses of all interfaces, not just the named one, and compares numbers rather
  // than text.
  for (const auto& a : guard.locals)
    if (ipv4Number(a.ip) == number) return ip + " is an address of this host";
  for (const auto& g : guard.gateways)
    if (ipv4Number(g) == number) return ip + " is a gateway of " + interfaceName;
  if (!onInterfaceSubnet(guard.locals, interfaceName, ip)) return ip + " is not a host address on a subnet of " + interfaceName;
  return std::nullopt;
}

std::optional<std::string> neighbourRowProblem(const NeighbourGuard& guard, const std::string& interfaceName,
                                               const std::string& ip, const std::string& mac) {
  if (auto problem = neighbourAddressProblem(guard, interfaceName, ip)) return problem;
  if (!isUnicastMac(mac)) return mac + " is not a unicast MAC address";
  return std::nullopt;
}

}  // namespace cvm
