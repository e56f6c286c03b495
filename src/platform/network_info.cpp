/*
 * Lists the host's network interfaces and picks addresses from them for two JSON replies.
 * listNetworkInterfaces reads the system; the reply functions that take a list only filter it, and
 * their overloads without arguments join the two steps. Loopback and link-local addresses are left
 * out of the IPv4 choices through usable.
 */
#include "platform/network_info.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace cvm {

std::optional<std::uint32_t> ipv4Number(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

namespace {

bool usable(const InterfaceAddress& a) { return !isLoopbackOrLinkLocal(a); }

bool hasUsableIpv4(const NetworkInterface& nic) {
  return std::ranges::any_of(nic.addresses, [](const auto& a) { return !a.ipv6 && usable(a); });
}

}  // namespace

bool isLoopbackOrLinkLocal(const InterfaceAddress& address) {
  if (!address.ipv6) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.text.c_str(), &a) != 1) return false;
    const uint32_t v = ntohl(a.s_addr);
    return (v >> 24) == 127 || (v >> 16) == 0xA9FE;
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, address.text.c_str(), &a) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a);
}

std::vector<NetworkInterface> listNetworkInterfaces() {
  std::vector<NetworkInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs returns one entry per address, so entries are merged by name. The flags come from
    // the first entry seen.
    auto it = std::ranges::find(out, std::string_view(i->ifa_name), &NetworkInterface::name);
    if (it == out.end()) {
      NetworkInterface nic;
      nic.name = i->ifa_name;
      nic.up = i->ifa_flags & IFF_UP;
      nic.running = i->ifa_flags & IFF_RUNNING;
      nic.loopback = i->ifa_flags & IFF_LOOPBACK;
      std::error_code ec;
      // The error_code overload does not throw; a failed lookup counts as not wireless.
      nic.wireless =
          std::filesystem::exists(std::filesystem::path("/sys/class/net") / nic.name / "wireless", ec);
      it = out.insert(out.end(), std::move(nic));
    }
    // An interface may have an entry without an address; it stays listed, with none added.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      it->addresses.push_back({false, text});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      it->addresses.push_back({true, text});
    }
  }
  ::freeifaddrs(list);
  return out;
}

// One object per address, so an interface with two usable IPv4 addresses appears twice. None at
// all gives an empty array.
Json networksReply(const std::vector<NetworkInterface>& interfaces) {
  Json result = Json::array();
  for (const auto& nic : interfaces) {
    if (!nic.up || !nic.running) continue;
    for (const auto& a : nic.addresses)
      if (!a.ipv6 && usable(a)) result.push_back({{"ip", a.text}, {"type", nic.name}});
  }
  return result;
}

Json networksReply() { return networksReply(listNetworkInterfaces()); }

Json accessIpReply(const std::vector<NetworkInterface>& interfaces) {
  for (const auto& nic : interfaces) {
    if (!nic.wireless || !nic.up) continue;
    for (const auto& a : nic.addresses)
      if (!a.ipv6 && usable(a)) return a.text;
  }
  // The stand-in for the adapter named "Ethernet".
  auto wired = std::ranges::find_if(interfaces, [](const NetworkInterface& nic) {
    // Asking for a usable IPv4 address here keeps the search going past interfaces without one.
    return nic.up && !nic.loopback && !nic.wireless && hasUsableIpv4(nic);
  });
  if (wired != interfaces.end())
    for (const auto& a : wired->addresses)
      if (usable(a)) return a.text;
  return nullptr;
}

Json accessIpReply() { return accessIpReply(listNetworkInterfaces()); }

}  // namespace cvm
