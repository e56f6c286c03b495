#pragma once
// WS-Discovery on the wire: the two Probe documents we send and the reader of the ProbeMatches that
// come back. The reader takes any bytes a network peer sends: malformed, oversized or deeply nested
// input is refused as a whole, never a crash.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvm::wsd {

inline constexpr const char* kMulticastGroup = "239.255.255.250";
inline constexpr unsigned short kPort = 3702;
// Larger replies are dropped unread (a UDP datagram carries at most this much anyway).
inline constexpr std::size_t kMaxReplyBytes = 65507;
// Deeper nesting than this refuses the reply.
inline constexpr int kMaxDepth = 64;

struct ProbeMatch {
  std::string endpointAddress;             // "" when the match has none
  std::vector<std::string> transportAddresses;  // XAddrs, in order
  std::vector<std::string> scopes;
  std::optional<std::string> deviceName;
  std::optional<std::string> hardware;
};

// The multicast Probe: sixteen lines, LF between them, message id "uuid:" + uuid.
std::string multicastProbe(std::string_view uuid);
// The unicast Probe of the range sweep, message id "uuid:" + id.
std::string unicastProbe(std::string_view id);
// A version-4 UUID from the system's secure random source (36 characters, lower case).
std::string randomUuid();
// 32 lower-case hex digits from a general-purpose generator.
std::string randomHexId();

// The matches of a multicast reply: a SOAP envelope with a Body, ProbeMatch elements of the Body's
// ProbeMatches, by local name. Scope values by URI path segment ("/name/<...>", the last such scope
// wins). None when the reply is not a well-formed envelope with a Body.
std::optional<std::vector<ProbeMatch>> readMulticastReply(std::string_view datagram);
// The matches of a unicast reply: any well-formed XML; ProbeMatch in the WS-Discovery namespace,
// else by local name anywhere. Scope values by marker ("/name/", "name=", "name:"). None when the
// text is not well-formed XML.
std::optional<std::vector<ProbeMatch>> readUnicastReply(std::string_view datagram);

// "/name/Lobby%20Cam" style: the remaining path segments of the last scope whose path begins with
// the segment `key`, percent-decoded, joined with "/".
std::optional<std::string> scopeByPathSegment(const std::vector<std::string>& scopes, std::string_view key);
// The first scope that gives a non-empty rest after "/key/", "key=" or "key:", percent-decoded.
std::optional<std::string> scopeByMarker(const std::vector<std::string>& scopes, std::string_view key);

// The first run of twelve hex digits between word boundaries, as six pairs joined by ":", in
// upper or lower case. None when there is no such run.
std::optional<std::string> macFromEndpoint(std::string_view endpoint, bool upperCase);

// The host of a transport address (an absolute URI); none when it has no host.
std::optional<std::string> uriHost(std::string_view uri);

}  // namespace cvm::wsd
