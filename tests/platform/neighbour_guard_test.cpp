// What a request may do to the neighbour table: the interface's subnet only, never this host's own
// address or a gateway of the interface, and a permanent row only for a unicast MAC.
#include <gtest/gtest.h>

#include "platform/neighbour_guard.hpp"

namespace cvm::test {
namespace {

// Gateways are picked per interface from the routing table text, with each address returned once
// in dotted form.
TEST(NeighbourGuard, GatewaysOfTheInterfaceFromTheRoutingTable) {
  // As /proc/net/route writes it on a little-endian host: the address bytes as a native number.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "br0\t00000000\tFE0200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "br0\t006433C6\tFE0200C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "br0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00000000\t010071CB\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::uint32_t probe = 1;
  const bool littleEndian = *reinterpret_cast<const unsigned char*>(&probe) == 1;
  if (!littleEndian) GTEST_SKIP() << "the table above is written for a little-endian host";
  // br0 has three rows: two name the same gateway and must give one entry, and the one with
  // gateway 00000000 is directly connected and gives none.
  EXPECT_EQ(gatewaysInRouteTable(table, "br0"), (std::vector<std::string>{"192.0.2.254"}));
  EXPECT_EQ(gatewaysInRouteTable(table, "eth1"), (std::vector<std::string>{"203.113.0.1"}));
  EXPECT_TRUE(gatewaysInRouteTable(table, "nope").empty());
}

TEST(NeighbourGuard, AddressesAndMacsThatMayBeChanged) {
  NeighbourGuard guard;
  guard.locals = {{"br0", 3, "192.0.2.1", 24}, {"br0", 3, "192.0.2.2", 24}, {"eth1", 4, "198.51.100.9", 24}};
  // This lies within br0's /24 and is not a local address, so only the gateway rule can refuse it.
  guard.gateways = {"192.0.2.254"};
  struct Case {
    const char* ip;
    const char* mac;
    const char* problem;  // nullptr: allowed
  } cases[] = {
      {"192.0.2.77", "02-00-00-00-07-77", nullptr},
      {"192.0.2.77", "02:00:00:00:07:77", nullptr},
      {"8.8.8.8", "02-00-00-00-07-77", "8.8.8.8 is not a host address on a subnet of br0"},
      {"198.51.100.77", "02-00-00-00-07-77", "198.51.100.77 is not a host address on a subnet of br0"},
      {"192.0.2.255", "02-00-00-00-07-77", "192.0.2.255 is not a host address on a subnet of br0"},
      {"192.0.2.1", "02-00-00-00-07-77", "192.0.2.1 is an address of this host"},
      {"192.0.2.2", "02-00-00-00-07-77", "192.0.2.2 is an address of this host"},
      {"198.51.100.9", "02-00-00-00-07-77", "198.51.100.9 is an address of this host"},
      {"192.0.2.254", "02-00-00-00-07-77", "192.0.2.254 is a gateway of br0"},
      {"router", "02-00-00-00-07-77", "router is not an IPv4 address"},
      {"192.0.2.77", "ff-ff-ff-ff-ff-ff", "ff-ff-ff-ff-ff-ff is not a unicast MAC address"},
      {"192.0.2.77", "01-00-5e-00-00-01", "01-00-5e-00-00-01 is not a unicast MAC address"},
      {"192.0.2.77", "00-00-00-00-00-00", "00-00-00-00-00-00 is not a unicast MAC address"},
      {"192.0.2.77", "02-00-00-00-07", "02-00-00-00-07 is not a unicast MAC address"},
      {"192.0.2.77", "02-00:00-00-07-77", "02-00:00-00-07-77 is not a unicast MAC address"},
      {"192.0.2.77", "02-00-00-00-07-7g", "02-00-00-00-07-7g is not a unicast MAC address"},
  };
  // The accepted MACs use one separator throughout, either dashes or colons; mixing them is
  // refused. The lowest bit of the first octet marks a group address, so 02 passes while 01 and ff
  // do not. All zeros, five octets and a non-hex digit fail as well.
  for (const auto& c : cases) {
    auto problem = neighbourRowProblem(guard, "br0", c.ip, c.mac);
    // The null pointer must become nullopt before any string is built from it. Comparing the full
    // text also pins which rule reports first.
    EXPECT_EQ(problem, c.problem ? std::optional<std::string>(c.problem) : std::nullopt) << c.ip << " " << c.mac;
  }
  // Removing a row asks nothing of the MAC.
  EXPECT_EQ(neighbourAddressProblem(guard, "br0", "192.0.2.77"), std::nullopt);
  // Dropping the MAC check does not relax the address rules: a gateway's row cannot be removed
  // either.
  EXPECT_EQ(neighbourAddressProblem(guard, "br0", "192.0.2.254"), "192.0.2.254 is a gateway of br0");
}

}  // namespace
}  // namespace cvm::test
