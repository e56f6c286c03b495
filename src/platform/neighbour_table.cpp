/*
 * Talks to the kernel's neighbour table through libnl. A public operation opens its own
 * short-lived socket with connect, dumps links, addresses or neighbours into a cache or sends one
 * change, and lets the smart pointers release everything on return, so no state is shared between
 * calls. Both changes build their request with neighbourFor, and reads pass through neighbourRow,
 * which filters and formats. The subnet checks are plain arithmetic on an address list that
 * localIpv4Addresses read earlier.
 */
#include "platform/neighbour_table.hpp"
#include "platform/network_info.hpp"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdio>
#include <net/if.h>
#include <memory>

namespace cvm {
namespace {

// These deleters let unique_ptr release libnl objects on early returns too. Neighbours and
// addresses are reference counted, so their deleters drop one reference rather than free outright.
struct SockFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFree {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
struct NeighPut {
  void operator()(rtnl_neigh* n) const { rtnl_neigh_put(n); }
};
struct AddrPut {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
using Sock = std::unique_ptr<nl_sock, SockFree>;
using Cache = std::unique_ptr<nl_cache, CacheFree>;

// libnl reports errors as negative NLE codes. The two permission codes get a message that names
// the missing capability; the code itself is passed on unchanged.
NeighbourFailure nlFailure(const char* what, int err) {
  if (err == -NLE_PERM || err == -NLE_NOACCESS)
    return {std::string(what) + ": changing the neighbour table needs CAP_NET_ADMIN (" + nl_geterror(err) + ")", err};
  return {std::string(what) + ": " + nl_geterror(err), err};
}

// A connected rtnetlink socket whose receives give up after `limit`.
NeighbourResult<Sock> connect(std::chrono::milliseconds limit) {
  Sock sock(nl_socket_alloc());
  if (!sock) return NeighbourFailure{"Failed to run ARP command: out of memory", -NLE_NOMEM};
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) return nlFailure("Failed to run ARP command", err);
  // 1500 ms becomes tv_sec 1 and tv_usec 500000. A zero timeval means no timeout, so the limit
  // must be positive. It bounds a single receive or send, not a whole operation made of several.
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  const int fd = nl_socket_get_fd(sock.get());
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return sock;
}

// Searches a fresh dump of the links. A failed dump and an unknown name both give none, so
// neighbourFor reports either one as a missing interface.
std::optional<int> interfaceIndex(nl_sock* sock, const std::string& name) {
  nl_cache* raw = nullptr;
  if (rtnl_link_alloc_cache(sock, AF_UNSPEC, &raw) < 0) return std::nullopt;
  Cache links(raw);
  int index = rtnl_link_name2i(links.get(), name.c_str());
  if (index <= 0) return std::nullopt;
  return index;
}

// Accepts both letter cases and both separators, even mixed. A pair is built digit by digit: "1a"
// gives 1, then 1 * 16 + 10 = 26. Group and all-zero addresses pass here; isUnicastMac is the
// check that refuses them.
std::optional<std::array<std::uint8_t, 6>> parseMac(const std::string& text) {
  std::array<std::uint8_t, 6> out{};
  if (text.size() != 17) return std::nullopt;
  for (int i = 0; i < 6; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[i * 3 + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + unsigned(d);
    }
    if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return std::nullopt;
    out[i] = std::uint8_t(v);
  }
  return out;
}

// A neighbour object for (interface, ip), ready for add or delete.
NeighbourResult<std::unique_ptr<rtnl_neigh, NeighPut>> neighbourFor(nl_sock* sock, const std::string& interfaceName,
                                                                    const std::string& ip) {
  auto v4 = ipv4Number(ip);
  if (!v4) return NeighbourFailure{"An unexpected error occurred: not an IPv4 address: " + ip, -1};
  auto index = interfaceIndex(sock, interfaceName);
  if (!index) return NeighbourFailure{"Failed to run ARP command: no interface named " + interfaceName, -NLE_OBJ_NOTFOUND};
  std::unique_ptr<rtnl_neigh, NeighPut> neigh(rtnl_neigh_alloc());
  // rtnetlink carries addresses in network byte order, while ipv4Number returns host order.
  std::uint32_t be = htonl(*v4);
  std::unique_ptr<nl_addr, AddrPut> dst(nl_addr_build(AF_INET, &be, 4));
  rtnl_neigh_set_ifindex(neigh.get(), *index);
  rtnl_neigh_set_family(neigh.get(), AF_INET);
  // The neighbour takes its own reference, so dropping ours at the end of the scope leaves the
  // address in place.
  rtnl_neigh_set_dst(neigh.get(), dst.get());
  return neigh;
}

}  // namespace

std::optional<NeighbourRow> neighbourRow(int family, std::span<const std::uint8_t> destination,
                                         std::span<const std::uint8_t> linkAddress, int state) {
  // The formatting below reads exactly four and six bytes, so the lengths have to be checked
  // first.
  if (family != AF_INET || destination.size() != 4 || linkAddress.size() != 6) return std::nullopt;
  if (state & (NUD_INCOMPLETE | NUD_FAILED)) return std::nullopt;
  NeighbourRow row;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, destination.data(), ip, sizeof ip);
  row.ip = ip;
  // Seventeen characters and the terminating zero.
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", linkAddress[0], linkAddress[1], linkAddress[2],
                linkAddress[3], linkAddress[4], linkAddress[5]);
  row.mac = mac;
  row.type = state & (NUD_PERMANENT | NUD_NOARP) ? "static" : "dynamic";
  return row;
}

NeighbourResult<std::vector<LocalAddress>> localIpv4Addresses(std::chrono::milliseconds limit) {
  auto sock = connect(limit);
  if (auto* f = std::get_if<NeighbourFailure>(&sock)) return *f;
  nl_sock* s = std::get<Sock>(sock).get();
  nl_cache* raw = nullptr;
  if (int err = rtnl_link_alloc_cache(s, AF_UNSPEC, &raw); err < 0) return nlFailure("Failed to read interfaces", err);
  // Takes ownership before raw is reused for the address dump.
  Cache links(raw);
  if (int err = rtnl_addr_alloc_cache(s, &raw); err < 0) return nlFailure("Failed to read addresses", err);
  Cache addrs(raw);
  std::vector<LocalAddress> out;
  for (nl_object* o = nl_cache_get_first(addrs.get()); o; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    if (rtnl_addr_get_family(a) != AF_INET) continue;
    nl_addr* local = rtnl_addr_get_local(a);
    if (!local || nl_addr_get_len(local) != 4) continue;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, nl_addr_get_binary_addr(local), ip, sizeof ip);
    // Starts zeroed, so an index missing from the link dump leaves an empty name.
    char name[IFNAMSIZ + 1] = {};
    rtnl_link_i2name(links.get(), rtnl_addr_get_ifindex(a), name, sizeof name);
    out.push_back({name, rtnl_addr_get_ifindex(a), ip, rtnl_addr_get_prefixlen(a)});
  }
  return out;
}

bool onInterfaceSubnet(const std::vector<LocalAddress>& addresses, const std::string& interfaceName,
                       const std::string& ip) {
  return rangeOnInterfaceSubnet(addresses, interfaceName, ip, ip);
}

bool rangeOnInterfaceSubnet(const std::vector<LocalAddress>& addresses, const std::string& interfaceName,
                            const std::string& first, const std::string& last) {
  auto from = ipv4Number(first), to = ipv4Number(last);
  if (!from || !to || *from > *to) return false;
  for (const auto& a : addresses) {
    // A prefix of 0 would shift 32 bits by 32, which is undefined; 31 and 32 leave no host address
    // between network and broadcast.
    if (a.interfaceName != interfaceName || a.prefixLength <= 0 || a.prefixLength > 30) continue;
    auto own = ipv4Number(a.ip);
    if (!own) continue;
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - a.prefixLength);
    const std::uint32_t network = *own & mask, broadcast = network | ~mask;
    // Both ends on this subnet, neither its network nor its broadcast address: so is every address between.
    if ((*from & mask) == network && (*to & mask) == network && *from != network && *to != broadcast) return true;
  }
  return false;
}

// The interface is found by comparing text, so interfaceIp must be spelled as inet_ntop writes it.
// The address read and the row dump use separate sockets, and the limit applies to each anew.
NeighbourResult<std::vector<NeighbourRow>> readNeighbours(const std::string& interfaceIp,
                                                          std::chrono::milliseconds limit) {
  auto local = localIpv4Addresses(limit);
  if (auto* f = std::get_if<NeighbourFailure>(&local)) return *f;
  // Kernel interface indexes start at 1, so 0 can stand for "not found".
  int index = 0;
  for (const auto& a : std::get<std::vector<LocalAddress>>(local))
    if (a.ip == interfaceIp) {
      index = a.interfaceIndex;
      break;
    }
  if (index == 0) return NeighbourFailure{"No ARP entry found for " + interfaceIp + ".", 0};
  auto sock = connect(limit);
  if (auto* f = std::get_if<NeighbourFailure>(&sock)) return *f;
  nl_cache* raw = nullptr;
  if (int err = rtnl_neigh_alloc_cache(std::get<Sock>(sock).get(), &raw); err < 0)
    return nlFailure("Failed to run ARP command", err);
  Cache cache(raw);
  std::vector<NeighbourRow> rows;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* n = reinterpret_cast<rtnl_neigh*>(o);
    // The dump holds the rows of all interfaces, so the others are skipped here.
    if (rtnl_neigh_get_ifindex(n) != index) continue;
    nl_addr* dst = rtnl_neigh_get_dst(n);
    nl_addr* ll = rtnl_neigh_get_lladdr(n);
    if (!dst || !ll) continue;
    auto row = neighbourRow(rtnl_neigh_get_family(n),
                            {static_cast<const std::uint8_t*>(nl_addr_get_binary_addr(dst)), nl_addr_get_len(dst)},
                            {static_cast<const std::uint8_t*>(nl_addr_get_binary_addr(ll)), nl_addr_get_len(ll)},
                            rtnl_neigh_get_state(n));
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

// Applies no rule about gateways, subnets or unicast addresses. Those are in neighbourRowProblem,
// which a caller has to run beforehand.
NeighbourResult<std::monostate> addPermanentNeighbour(const std::string& interfaceName, const std::string& ip,
                                                      const std::string& mac, std::chrono::milliseconds limit) {
  // Parsed first, so a malformed MAC is turned down before a socket is opened.
  auto bytes = parseMac(mac);
  if (!bytes) return NeighbourFailure{"An unexpected error occurred: not a MAC address: " + mac, -1};
  auto sock = connect(limit);
  if (auto* f = std::get_if<NeighbourFailure>(&sock)) return *f;
  nl_sock* s = std::get<Sock>(sock).get();
  auto neigh = neighbourFor(s, interfaceName, ip);
  if (auto* f = std::get_if<NeighbourFailure>(&neigh)) return *f;
  auto& n = std::get<0>(neigh);
  std::unique_ptr<nl_addr, AddrPut> ll(nl_addr_build(AF_LLC, bytes->data(), 6));
  rtnl_neigh_set_lladdr(n.get(), ll.get());
  rtnl_neigh_set_state(n.get(), NUD_PERMANENT);
  // With both flags the call works whether or not the address has a row: a learned one is
  // overwritten and becomes permanent.
  if (int err = rtnl_neigh_add(s, n.get(), NLM_F_CREATE | NLM_F_REPLACE); err < 0)
    return nlFailure("Failed to add the neighbour entry", err);
  return std::monostate{};
}

NeighbourResult<std::monostate> deleteNeighbour(const std::string& interfaceName, const std::string& ip,
                                                std::chrono::milliseconds limit) {
  auto sock = connect(limit);
  if (auto* f = std::get_if<NeighbourFailure>(&sock)) return *f;
  nl_sock* s = std::get<Sock>(sock).get();
  auto neigh = neighbourFor(s, interfaceName, ip);
  if (auto* f = std::get_if<NeighbourFailure>(&neigh)) return *f;
  int err = rtnl_neigh_delete(s, std::get<0>(neigh).get(), 0);
  // Code 0 lets callers tell an absent row from a failed operation. An unknown interface never
  // gets this far: neighbourFor has already failed with a negative code.
  if (err == -NLE_OBJ_NOTFOUND) return NeighbourFailure{"No ARP entry found for " + ip + ".", 0};
  if (err < 0) return nlFailure("Failed to delete the neighbour entry", err);
  return std::monostate{};
}

}  // namespace cvm
