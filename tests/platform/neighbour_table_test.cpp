// Rows of the kernel's neighbour table as the program shows them.
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <sys/socket.h>

#include "platform/neighbour_table.hpp"

namespace cvm {
namespace {

TEST(NeighbourRows, MappingTable) {
  // The multicast group address is paired with NUD_NOARP below, a state that is shown as static
  // just like a permanent row.
  const std::uint8_t ip[] = {192, 0, 2, 20}, group[] = {239, 255, 255, 250};
  const std::uint8_t mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, shortMac[] = {1, 2, 3};
  // The spans only view the arrays above, which must outlive the table. A row of nullopt means the
  // entry is not shown.
  struct Case {
    int family;
    std::span<const std::uint8_t> dst, ll;
    int state;
    std::optional<NeighbourRow> row;
  } cases[] = {
      {AF_INET, ip, mac, NUD_REACHABLE, NeighbourRow{"192.0.2.20", "00-1a-2b-3c-4d-5e", "dynamic"}},
      {AF_INET, ip, mac, NUD_STALE, NeighbourRow{"192.0.2.20", "00-1a-2b-3c-4d-5e", "dynamic"}},
      {AF_INET, ip, mac, NUD_PERMANENT, NeighbourRow{"192.0.2.20", "00-1a-2b-3c-4d-5e", "static"}},
      {AF_INET, group, mac, NUD_NOARP, NeighbourRow{"239.255.255.250", "00-1a-2b-3c-4d-5e", "static"}},
      {AF_INET, ip, mac, NUD_INCOMPLETE, std::nullopt},
      {AF_INET, ip, mac, NUD_FAILED, std::nullopt},
      {AF_INET, ip, shortMac, NUD_REACHABLE, std::nullopt},
      {AF_INET, ip, {}, NUD_REACHABLE, std::nullopt},
      {AF_INET6, ip, mac, NUD_REACHABLE, std::nullopt},
  };
  // Unresolved states give no row even with a full MAC present. A MAC that is three bytes long or
  // empty, or a family other than AF_INET, also hides an otherwise reachable entry.
  for (const auto& c : cases) EXPECT_EQ(neighbourRow(c.family, c.dst, c.ll, c.state), c.row) << c.state;
}

TEST(NeighbourRows, SubnetOfTheNamedInterface) {
  const std::vector<LocalAddress> locals{{"br0", 3, "192.0.2.1", 24}, {"eth1", 4, "198.51.100.1", 24}};
  EXPECT_TRUE(onInterfaceSubnet(locals, "br0", "192.0.2.77"));
  EXPECT_FALSE(onInterfaceSubnet(locals, "br0", "198.51.100.77"));  // another interface's subnet
  EXPECT_FALSE(onInterfaceSubnet(locals, "br0", "192.0.2.0"));
  EXPECT_FALSE(onInterfaceSubnet(locals, "br0", "192.0.2.255"));
  EXPECT_FALSE(onInterfaceSubnet(locals, "br0", "203.0.113.5"));
  EXPECT_FALSE(onInterfaceSubnet(locals, "nope", "192.0.2.77"));
  // Text that does not parse yields false, as an unknown interface name does, so callers need no
  // separate check first.
  EXPECT_FALSE(onInterfaceSubnet(locals, "br0", "not an address"));
}

}  // namespace
}  // namespace cvm
