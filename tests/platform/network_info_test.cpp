/*
 * Checks how a host's interfaces become the network list and the single access address. Most tests
 * build interface lists by hand and pass them to the reply functions, so the results do not depend
 * on the machine. The last test reads the real host and therefore asserts only what holds on a
 * machine with a loopback interface.
 */
#include "platform/network_info.hpp"

#include <gtest/gtest.h>

namespace cvm {
namespace {

// The parameters put wireless before loopback, but the aggregate below takes loopback first;
// swapping either order would silently mix up two bools.
NetworkInterface nic(std::string name, bool up, bool running, std::vector<InterfaceAddress> addresses,
                     bool wireless = false, bool loopback = false) {
  return {std::move(name), up, running, loopback, wireless, std::move(addresses)};
}
// The leading bool marks an IPv6 address, so false here means IPv4.
InterfaceAddress v4(std::string a) { return {false, std::move(a)}; }
InterfaceAddress v6(std::string a) { return {true, std::move(a)}; }

TEST(NetworkInfo, NetworksListsUsableIpv4OfConnectedInterfacesInOrder) {
  std::vector<NetworkInterface> host = {
      nic("lo", true, true, {v4("127.0.0.1"), v6("::1")}, false, true),
      nic("eth0", true, true, {v4("192.168.1.20"), v4("169.254.3.4"), v6("fe80::1"), v4("10.0.0.5")}),
      nic("eth1", true, false, {v4("192.168.2.20")}),   // cable out
      nic("eth2", false, false, {v4("192.168.3.20")}),  // down
      nic("wlan0", true, true, {v6("2001:db8::5"), v4("172.16.0.9")}, true),
  };
  EXPECT_EQ(networksReply(host), Json::parse(R"([
    {"ip": "192.168.1.20", "type": "eth0"},
    {"ip": "10.0.0.5", "type": "eth0"},
    {"ip": "172.16.0.9", "type": "wlan0"}])"));
  EXPECT_EQ(networksReply({}), Json::array());
  // Member order is part of the reply.
  EXPECT_EQ(networksReply(host)[0].dump(), R"({"ip":"192.168.1.20","type":"eth0"})");
}

TEST(NetworkInfo, AccessIpPrefersWirelessThenTheFirstWiredInterface) {
  auto lo = nic("lo", true, true, {v4("127.0.0.1")}, false, true);
  // The wired choice skips link-local fe80::1 and takes 2001:db8::1, although an IPv4 address
  // follows. The wireless wlan1 instead answers with its IPv4 address, even though its IPv6 one is
  // listed first.
  auto eth = nic("eth0", true, true, {v6("fe80::1"), v6("2001:db8::1"), v4("192.168.1.20")});
  auto wlanDown = nic("wlan0", false, false, {v4("172.16.0.9")}, true);
  auto wlanUp = nic("wlan1", true, true, {v6("2001:db8::9"), v4("172.16.0.10")}, true);
  // A wired interface needs an IPv4 address to be chosen at all, even though the address then
  // returned may be IPv6.
  auto noIpv4 = nic("eth9", true, true, {v6("2001:db8::7")});
  struct Case {
    const char* what;
    std::vector<NetworkInterface> host;
    Json expected;
  };
  // A nullptr expectation becomes JSON null, the reply when no interface qualifies.
  const Case cases[] = {
      {"wireless that is up wins", {lo, eth, wlanUp}, "172.16.0.10"},
      {"wireless that is down is passed over", {lo, wlanDown, eth}, "2001:db8::1"},
      {"wired without IPv4 is not the stand-in", {lo, noIpv4, eth}, "2001:db8::1"},
      {"nothing usable", {lo, wlanDown, noIpv4}, nullptr},
      {"no interfaces", {}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(accessIpReply(c.host), c.expected) << c.what;
  EXPECT_EQ(accessIpReply({lo, wlanUp}).dump(), "\"172.16.0.10\"");
}

TEST(NetworkInfo, HostListingHasLoopbackAndRepliesAreWellFormed) {
  auto host = listNetworkInterfaces();
  auto lo = std::ranges::find_if(host, [](const auto& n) { return n.loopback; });
  ASSERT_NE(lo, host.end());
  EXPECT_TRUE(lo->up);
  // rfind with position 0 can match only at the start, so it returns 0 exactly when the address
  // begins with 127.
  for (const auto& entry : networksReply()) EXPECT_NE(entry["ip"].get<std::string>().rfind("127.", 0), 0u);
  Json access = accessIpReply();
  EXPECT_TRUE(access.is_null() || access.is_string());
}

}  // namespace
}  // namespace cvm
