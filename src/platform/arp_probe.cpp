/*
 * Finds out whether another machine on the interface's network already uses an IPv4 address. It
 * opens a raw ARP socket, broadcasts a number of probes and, after each, waits for packets until
 * that probe's time is up. The first packet from another MAC that claims the address ends the
 * search with that MAC; silence through the last wait gives an empty result, and a system error
 * gives a failure. The work is a coroutine, and a blocking form runs it on an event loop of its
 * own.
 */
#include "platform/arp_probe.hpp"
#include "platform/unique_fd.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvm {
namespace {

// The ARP payload for Ethernet and IPv4 (the socket is SOCK_DGRAM: no link-layer header).
struct [[gnu::packed]] ArpPacket {
  std::uint16_t hardwareType, protocolType;
  std::uint8_t hardwareLength, protocolLength;
  std::uint16_t operation;
  std::array<std::uint8_t, 6> senderMac;
  std::array<std::uint8_t, 4> senderIp;
  std::array<std::uint8_t, 6> targetMac;
  std::array<std::uint8_t, 4> targetIp;
};
// The struct is sent and received as raw bytes, so its size must equal the wire format: 8 bytes of
// header fields and two pairs of 6 and 4.
static_assert(sizeof(ArpPacket) == 28);

NeighbourFailure systemFailure(const char* what) {
  // Saved before anything else, since building the text may change errno. For the same reason this
  // must be called right after the failing call.
  const int err = errno;
  std::string text = std::string(what) + ": " + std::strerror(err);
  if (err == EPERM || err == EACCES) text += " (probing addresses needs CAP_NET_RAW)";
  return {text, err};
}

std::string macText(const std::array<std::uint8_t, 6>& mac) {
  // Six pairs of digits, five dashes and the closing zero make 18.
  char out[18];
  std::snprintf(out, sizeof out, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return out;
}

// An ARP socket bound to one interface, with the probe it sends.
struct ProbeSocket {
  UniqueFd sock;
  sockaddr_ll broadcast{};
  ArpPacket probe{};
  std::array<std::uint8_t, 6> own{};
  std::array<std::uint8_t, 4> target{};
};

// Opens `p` for probing `ip` on the interface; the failure when it cannot.
std::optional<NeighbourFailure> openProbe(ProbeSocket& p, const std::string& interfaceName, const std::string& ip) {
  if (inet_pton(AF_INET, ip.c_str(), p.target.data()) != 1) return NeighbourFailure{"Not an IPv4 address: " + ip, EINVAL};
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) return NeighbourFailure{"No such interface: " + interfaceName, ENODEV};

  // Non-blocking, because the drain loop reads until nothing is left and would otherwise hang in
  // its last recv.
  p.sock.fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ARP));
  if (p.sock.fd < 0) return systemFailure("Cannot open an ARP socket");
  sockaddr_ll local{};
  local.sll_family = AF_PACKET;
  local.sll_protocol = htons(ETH_P_ARP);
  local.sll_ifindex = static_cast<int>(index);
  if (::bind(p.sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return systemFailure("Cannot bind the ARP socket");

  ifreq request{};
  // Cuts to the size of the field and always ends with a zero; the name was already resolved to an
  // index above.
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interfaceName.c_str());
  if (::ioctl(p.sock.fd, SIOCGIFHWADDR, &request) != 0) return systemFailure("Cannot read the interface's address");
  std::memcpy(p.own.data(), request.ifr_hwaddr.sa_data, p.own.size());

  p.probe.hardwareType = htons(ARPHRD_ETHER);
  p.probe.protocolType = htons(ETH_P_IP);
  p.probe.hardwareLength = 6;
  p.probe.protocolLength = 4;
  p.probe.operation = htons(ARPOP_REQUEST);
  p.probe.senderMac = p.own;
  p.probe.targetIp = p.target;  // sender address and target MAC stay zero

  // Starts from the bound address, so the probe leaves through the same interface with the same
  // protocol.
  p.broadcast = local;
  p.broadcast.sll_halen = 6;
  std::memset(p.broadcast.sll_addr, 0xFF, 6);
  return std::nullopt;
}

// Reads every packet waiting on the (non-blocking) socket: the claimant's MAC when one claims the
// address, none when nothing more is waiting.
NeighbourResult<std::optional<std::string>> drainReplies(const ProbeSocket& p) {
  for (;;) {
    ArpPacket reply{};
    const ssize_t n = ::recv(p.sock.fd, &reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<std::string>{};
    if (n < 0) return systemFailure("Cannot read ARP replies");
    // Ethernet pads short frames, so a longer packet is normal and recv cuts it to 28 bytes; a
    // shorter one cannot be a whole ARP packet and is skipped.
    if (n < static_cast<ssize_t>(sizeof reply)) continue;
    if (reply.hardwareType != htons(ARPHRD_ETHER) || reply.protocolType != htons(ETH_P_IP) ||
        reply.hardwareLength != 6 || reply.protocolLength != 4)
      continue;
    // The operation is not checked: a request sent by the holder of the address proves its use as
    // well as a reply does. Packets with the interface's own MAC do not count as a claim.
    if (reply.senderIp == p.target && reply.senderMac != p.own) return std::optional<std::string>(macText(reply.senderMac));
  }
}

}  // namespace

// The names are taken by value, so that the coroutine's frame owns them across its suspensions.
Task<NeighbourResult<std::optional<std::string>>> awaitArpProbe(std::string interfaceName, std::string ip,
                                                                ArpProbeTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
  ProbeSocket p;
  if (auto failure = openProbe(p, interfaceName, ip)) co_return *failure;
  auto ex = co_await asio::this_coro::executor;
  // The stream descriptor closes what it is given, so it gets a duplicate of its own. Both refer
  // to the same socket, so waiting on one tells when the other can be read.
  const int watched = ::dup(p.sock.fd);
  if (watched < 0) co_return systemFailure("Cannot watch the ARP socket");
  asio::posix::stream_descriptor readable(ex, watched);
  asio::steady_timer timer(ex);
  for (int sent = 0; sent < timing.probes; ++sent) {
    if (::sendto(p.sock.fd, &p.probe, sizeof p.probe, 0, reinterpret_cast<const sockaddr*>(&p.broadcast),
                 sizeof p.broadcast) < 0)
      co_return systemFailure("Cannot send an ARP probe");
    // With three probes, the first two are followed by the interval and the third by lastWait.
    // With none, the loop is skipped and the result is empty.
    timer.expires_after(sent + 1 == timing.probes ? timing.lastWait : timing.interval);
    // Unrelated ARP traffic wakes the wait too. Each round waits anew on the same expiry time, so
    // such packets cannot lengthen a probe's turn.
    for (;;) {
      auto waitRead = readable.async_wait(asio::posix::descriptor_base::wait_read, tupled);
      auto waitTime = timer.async_wait(tupled);
      // The first wait to complete cancels the other. Errors arrive as values through the tuple
      // form, so a failed wait also ends the race and is checked below.
      auto race = std::move(waitRead) || std::move(waitTime);
      auto first = co_await std::move(race);
      if (first.index() == 1) break;  // this probe's time is up
      if (auto [ec] = std::get<0>(first); ec) co_return NeighbourFailure{"Cannot wait for ARP replies: " + ec.message(), ec.value()};
      auto claim = drainReplies(p);
      // A failure or a found MAC ends the probing at once; an empty claim goes on waiting.
      if (std::holds_alternative<NeighbourFailure>(claim) || std::get<0>(claim)) co_return claim;
    }
  }
  co_return std::optional<std::string>{};
}

// Blocks the calling thread for up to all intervals plus lastWait, so it does not belong on an
// event loop.
NeighbourResult<std::optional<std::string>> probeArpAddress(const std::string& interfaceName, const std::string& ip,
                                                            ArpProbeTiming timing) {
  asio::io_context own;
  std::optional<NeighbourResult<std::optional<std::string>>> out;
  asio::co_spawn(own, awaitArpProbe(interfaceName, ip, timing), [&](std::exception_ptr e, auto r) {
    // Rethrown inside the handler, the exception comes out of run() and so reaches the caller.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  });
  own.run();
  // run() returns normally only once the coroutine is done, so the result is set here.
  return std::move(*out);
}

}  // namespace cvm
