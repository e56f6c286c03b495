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
static_assert(sizeof(ArpPacket) == 28);

NeighbourFailure systemFailure(const char* what) {
  const int err = errno;
  std::string text = std::string(what) + ": " + std::strerror(err);
  if (err == EPERM || err == EACCES) text += " (probing addresses needs CAP_NET_RAW)";
  return {text, err};
}

std::string macText(const std::array<std::uint8_t, 6>& mac) {
  char out[18];
  std::snprintf(out, sizeof out, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return out;
}

}  // namespace

NeighbourResult<std::optional<std::string>> probeArpAddress(const std::string& interfaceName, const std::string& ip,
                                                            ArpProbeTiming timing) {
  std::array<std::uint8_t, 4> target{};
  if (inet_pton(AF_INET, ip.c_str(), target.data()) != 1) return NeighbourFailure{"Not an IPv4 address: " + ip, EINVAL};
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) return NeighbourFailure{"No such interface: " + interfaceName, ENODEV};

  UniqueFd sock(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
  if (sock.fd < 0) return systemFailure("Cannot open an ARP socket");
  sockaddr_ll local{};
  local.sll_family = AF_PACKET;
  local.sll_protocol = htons(ETH_P_ARP);
  local.sll_ifindex = static_cast<int>(index);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return systemFailure("Cannot bind the ARP socket");

  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interfaceName.c_str());
  if (::ioctl(sock.fd, SIOCGIFHWADDR, &request) != 0) return systemFailure("Cannot read the interface's address");
  std::array<std::uint8_t, 6> own{};
  std::memcpy(own.data(), request.ifr_hwaddr.sa_data, own.size());

  ArpPacket probe{};
  probe.hardwareType = htons(ARPHRD_ETHER);
  probe.protocolType = htons(ETH_P_IP);
  probe.hardwareLength = 6;
  probe.protocolLength = 4;
  probe.operation = htons(ARPOP_REQUEST);
  probe.senderMac = own;
  probe.targetIp = target;  // sender address and target MAC stay zero

  sockaddr_ll broadcast = local;
  broadcast.sll_halen = 6;
  std::memset(broadcast.sll_addr, 0xFF, 6);

  using Clock = std::chrono::steady_clock;
  for (int sent = 0; sent < timing.probes; ++sent) {
    if (::sendto(sock.fd, &probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&broadcast), sizeof broadcast) < 0)
      return systemFailure("Cannot send an ARP probe");
    const auto until = Clock::now() + (sent + 1 == timing.probes ? timing.lastWait : timing.interval);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      pollfd p{sock.fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      const int ready = ::poll(&p, 1, static_cast<int>(left) + 1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return systemFailure("Cannot wait for ARP replies");
      if (ready == 0) break;
      ArpPacket reply{};
      const ssize_t n = ::recv(sock.fd, &reply, sizeof reply, 0);
      if (n < static_cast<ssize_t>(sizeof reply)) continue;
      if (reply.hardwareType != htons(ARPHRD_ETHER) || reply.protocolType != htons(ETH_P_IP) ||
          reply.hardwareLength != 6 || reply.protocolLength != 4)
        continue;
      if (reply.senderIp == target && reply.senderMac != own) return std::optional<std::string>(macText(reply.senderMac));
    }
  }
  return std::optional<std::string>{};
}

}  // namespace cvm
