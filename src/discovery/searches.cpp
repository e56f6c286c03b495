// The three searches of the discovery request: the multicast probe, the range sweep and the
// address list, and the candidate each of them answers per camera.
#include <arpa/inet.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <list>
#include <map>
#include <set>

#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "core/camera/camera_records.hpp"
#include "discovery/device_discovery.hpp"
#include "platform/neighbour_table.hpp"
#include "platform/network_info.hpp"
#include "util/text_codec.hpp"
#include "util/time_limits.hpp"

namespace cvm {

const char* const kIdentityPath =
    "/kAPI/element.cgi?action=read&group=Network.MacAddress&group=System.FriendlyName&group=System.ProductCode"
    "&group=System.ModelName&group=System.Version.Firmware";
const char* const kIdentityPathWithStatus =
    "/kAPI/element.cgi?action=read&group=Network.MacAddress&group=System.FriendlyName&group=System.ProductCode"
    "&group=System.ModelName&group=System.Version.Firmware&group=System.ConfigurationStatus";

kapi::KapiQuery identityQuery() {
  return kapi::KapiQuery::read("Network.MacAddress")
      .add("group", "System.FriendlyName")
      .add("group", "System.ProductCode")
      .add("group", "System.ModelName")
      .add("group", "System.Version.Firmware");
}

namespace {

using asio::ip::udp;
constexpr const char* kJsonUtf8 = "application/json; charset=utf-8";

// Written as every JSON reply is: bytes that are not UTF-8 (a percent-decoded scope) become U+FFFD
// instead of failing the whole search.
Reply jsonUtf8(const Json& value, unsigned status = 200) { return Reply::bytes(status, dumpJson(value), kJsonUtf8); }

Json candidate(const std::string& host, const SearchLogin& login, Json mac, const std::string& deviceName,
               const std::string& hardware, const std::string& interfaceIp) {
  return Json{{"url", "https://" + host + kIdentityPath},
              {"ipAddress", host},
              {"userName", login.userName},
              {"password", login.password},
              {"mac", std::move(mac)},
              {"deviceName", deviceName},
              {"hardware", hardware},
              {"interfaceIP", interfaceIp},
              {"selectedProtocol", login.selectedProtocol},
              {"httpPort", login.httpPort},
              {"httpsPort", login.httpsPort}};
}

// The host's IPv4 addresses without loopback and link-local, in the system's order.
std::vector<std::string> hostIpv4Addresses() {
  std::vector<std::string> out;
  for (const auto& nic : listNetworkInterfaces())
    for (const auto& a : nic.addresses)
      if (!a.ipv6 && !isLoopbackOrLinkLocal(a)) out.push_back(a.text);
  return out;
}

std::string dottedPart(const std::string& address, std::size_t index) {
  auto parts = text::split(address, '.');
  return index < parts.size() ? parts[index] : std::string();
}

// Room for the replies of a few thousand cameras (the system may grant less).
constexpr int kProbeReceiveBuffer = 4 << 20;

struct ProbeState {
  explicit ProbeState(asio::any_io_executor ex) : timer(ex) {}
  OnvifDevices devices;
  std::vector<std::pair<std::unique_ptr<udp::socket>, std::size_t>> sockets;  // socket, entry index
  asio::steady_timer timer;
};

Task<void> receiveMulticastReplies(std::shared_ptr<ProbeState> st, std::size_t socketIndex) {
  auto& [sock, entry] = st->sockets[socketIndex];
  std::string buffer(wsd::kMaxReplyBytes, '\0');
  const std::string local = st->devices[entry].first;
  for (;;) {
    udp::endpoint sender;
    boost::system::error_code ec;
    std::size_t n =
        co_await sock->async_receive_from(asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // closed at the end of the listening time
    const std::string from = sender.address().to_string();
    if (dottedPart(local, 0) != dottedPart(from, 0) || dottedPart(local, 1) != dottedPart(from, 1)) continue;
    // One byte per character, as the datagram came.
    auto matches = wsd::readMulticastReply(text::latin1ToUtf8(std::string_view(buffer.data(), n)));
    if (!matches) continue;
    auto& list = st->devices[entry].second;
    for (auto& m : *matches) list.push_back(std::move(m));
  }
}

}  // namespace

Reply searchError(unsigned status, std::string text) { return jsonUtf8(Json{{"error", std::move(text)}}, status); }

DiscoveryTiming& discoveryTiming() {
  static DiscoveryTiming timing;
  return timing;
}

NetworkType networkTypeFromDisplayName(std::string_view text) {
  if (text == "VLAN") return NetworkType::vlan;
  if (text == "Manual_Search") return NetworkType::manualSearch;
  return NetworkType::network;
}

std::string displayName(NetworkType t) {
  switch (t) {
    case NetworkType::vlan: return "VLAN";
    case NetworkType::manualSearch: return "Manual_Search";
    default: return "Network";
  }
}

std::string toString(NetworkType t) {
  switch (t) {
    case NetworkType::vlan: return "NetworkType.vlan";
    case NetworkType::manualSearch: return "NetworkType.manualSearch";
    default: return "NetworkType.network";
  }
}

std::vector<std::string>& DeviceDiscovery::selectedlist() {
  static std::vector<std::string> list;
  return list;
}

std::vector<std::pair<std::string, std::vector<ArpEntry>>>& DeviceDiscovery::arpMapList() {
  static std::vector<std::pair<std::string, std::vector<ArpEntry>>> map;
  return map;
}

namespace {
// The reported pairs, oldest first, with an index: a full list forgets its oldest pair, so a flood
// of replies cannot keep the cameras that answer later out of it.
struct ReportedPairs {
  using Pair = std::pair<std::string, std::string>;
  std::list<Pair> order;
  std::map<Pair, std::list<Pair>::iterator> index;
};
ReportedPairs& reported() {
  static ReportedPairs pairs;
  return pairs;
}
std::string macKey(const std::string& mac) {
  std::string out;
  for (char c : mac)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

bool DeviceDiscovery::reportedByCamera(const std::string& ip, const std::string& mac) {
  return reported().index.contains({ip, macKey(mac)});
}

void DeviceDiscovery::noteReported(const std::string& ip, const std::string& mac) {
  ReportedPairs::Pair pair{ip, macKey(mac)};
  if (pair.second.size() != 12) return;
  auto& r = reported();
  if (auto it = r.index.find(pair); it != r.index.end()) {
    r.order.splice(r.order.end(), r.order, it->second);  // reported again: the newest
    return;
  }
  if (r.order.size() >= kMaxReportedPairs) {
    r.index.erase(r.order.front());
    r.order.pop_front();
  }
  r.order.push_back(pair);
  r.index.emplace(std::move(pair), std::prev(r.order.end()));
}

void DeviceDiscovery::selectAddresses(const std::string& iplist) {
  if (!iplist.empty()) selectedlist() = text::split(iplist, ',');
}

Task<OnvifDevices> DeviceDiscovery::probe() {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ProbeState>(ex);
  const auto& selected = selectedlist();
  for (const auto& nic : listNetworkInterfaces()) {
    for (const auto& a : nic.addresses) {
      if (a.ipv6 || isLoopbackOrLinkLocal(a)) continue;
      if (std::find(selected.begin(), selected.end(), a.text) == selected.end()) continue;
      st->devices.emplace_back(a.text, std::vector<wsd::ProbeMatch>{});
      try {
        auto sock = std::make_unique<udp::socket>(ex, udp::v4());
        sock->set_option(asio::socket_base::reuse_address(true));
        // Every camera of the link answers within the same few milliseconds: the system's default
        // buffer holds about a hundred replies and drops the rest while the loop reads them.
        sock->set_option(asio::socket_base::receive_buffer_size(kProbeReceiveBuffer));
        const auto local = asio::ip::make_address_v4(a.text);
        sock->bind(udp::endpoint(local, 0));
        // Time-to-live 1 for the multicast probe only: it stays on the local link.
        sock->set_option(asio::ip::multicast::hops(1));
        sock->set_option(asio::ip::multicast::outbound_interface(local));
        st->sockets.emplace_back(std::move(sock), st->devices.size() - 1);
      } catch (const std::exception&) {
        // The address keeps its empty entry.
      }
    }
  }
  if (st->sockets.empty()) co_return std::move(st->devices);
  for (std::size_t i = 0; i < st->sockets.size(); ++i)
    spawnDetached(ex, receiveMulticastReplies(st, i), "multicast probe replies");
  const udp::endpoint group(asio::ip::make_address_v4(wsd::kMulticastGroup), wsd::kPort);
  for (auto& [sock, entry] : st->sockets) {
    const std::string datagram = wsd::multicastProbe(wsd::randomUuid());
    boost::system::error_code ec;
    sock->send_to(asio::buffer(datagram), group, 0, ec);  // a failed send only means no replies
  }
  st->timer.expires_after(discoveryTiming().multicastListen);
  boost::system::error_code ec;
  co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  for (auto& [sock, entry] : st->sockets) sock->close(ec);
  co_return st->devices;
}

bool DeviceDiscovery::passesFilter(const std::string& host) {
  const auto& selected = selectedlist();
  const auto first = dottedPart(host, 0);
  if (std::none_of(selected.begin(), selected.end(), [&](const auto& s) { return dottedPart(s, 0) == first; }))
    return false;
  if (text::split(host, '.').size() < 2) return false;
  const auto second = dottedPart(host, 1);
  return std::any_of(selected.begin(), selected.end(), [&](const auto& s) { return dottedPart(s, 1) == second; });
}

std::optional<std::string> DeviceDiscovery::matchHost(const wsd::ProbeMatch& match) {
  if (match.transportAddresses.empty()) return std::nullopt;
  auto host = wsd::uriHost(match.transportAddresses.front());
  if (!host || !passesFilter(*host) || !kapi::isIpLiteral(*host)) return std::nullopt;
  return host;
}

Task<Reply> DeviceDiscovery::getPrerequisiteDeviceDiscovery(SearchLogin login, std::string iplist) {
  selectAddresses(iplist);
  OnvifDevices devices = co_await probe();
  Json candidates = Json::array();
  for (const auto& [local, matches] : devices) {
    for (const auto& m : matches) {
      // A match whose first transport address names no camera address is left out.
      auto host = matchHost(m);
      if (!host) continue;
      // A match whose endpoint holds no MAC is still a camera: it gets an empty "mac".
      auto mac = wsd::macFromEndpoint(m.endpointAddress, true);
      if (mac) noteReported(*host, *mac);
      candidates.push_back(candidate(*host, login, mac.value_or(""), m.deviceName.value_or(""),
                                     m.hardware.value_or(""), local));
    }
    auto rows = co_await ResolveConflict::getArpResponse(local);
    if (rows.isSuccess()) {
      auto& map = arpMapList();
      auto it = std::find_if(map.begin(), map.end(), [&key = local](const auto& e) { return e.first == key; });
      if (it == map.end()) map.emplace_back(local, rows.value());
      else it->second = rows.value();
    }
  }
  co_return Reply::json(candidates);
}

// ---- the range sweep ----

namespace {

std::string cleanIpString(std::string_view text) {
  std::string t(text::trim(text));
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == ' ') {
      ++i;
    } else if (t.compare(i, 3, "\xE2\x80\x87") == 0 || t.compare(i, 3, "\xE2\x80\xAF") == 0) {
      i += 3;  // figure space, narrow no-break space
    } else {
      out += t[i++];
    }
  }
  return out;
}

}  // namespace

std::string dottedQuad(std::uint32_t n) {
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

bool sweepSkips(std::uint32_t n, const std::vector<LocalAddress>& subnets) {
  if ((n >> 28) == 0xE || n == 0xFFFFFFFFu) return true;  // multicast, the limited broadcast
  for (const auto& s : subnets) {
    // A /31 or /32 has no network or broadcast address; elsewhere .0 and .255 may be hosts.
    if (s.prefixLength < 1 || s.prefixLength > 30) continue;
    auto local = ipv4Number(s.ip);
    if (!local) continue;
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - s.prefixLength);
    if ((n & mask) != (*local & mask)) continue;
    if ((n & ~mask) == 0 || (n & ~mask) == ~mask) return true;
  }
  return false;
}

Result<SweepRange> parseSweepRange(std::string_view text) {
  auto pieces = text::split(text, ',');
  if (pieces.size() < 2)
    return Result<SweepRange>::failure("Invalid IP range format. Expected \"from,to\".", FailureKind::badInput);
  const std::string fromText = cleanIpString(pieces.front()), toText = cleanIpString(pieces.back());
  auto from = ipv4Number(fromText);
  auto to = ipv4Number(toText);
  if (!from || !to) {
    // An IPv6 address is an address, so not a bad field; it is a range the sweep cannot count.
    if ((from || kapi::isIpLiteral(fromText)) && (to || kapi::isIpLiteral(toText)))
      throw std::invalid_argument("An IPv6 range cannot be swept: only IPv4 addresses can be counted");
    return Result<SweepRange>::failure("Invalid IP in range fields", FailureKind::badInput);
  }
  if (*to < *from) return Result<SweepRange>::failure("From IP must be less than To IP", FailureKind::badInput);
  if (*to - *from >= kMaxSweepAddresses)
    return Result<SweepRange>::failure("The range holds more than " + std::string(kMaxSweepAddressesText) +
                                           " addresses, the most one sweep probes",
                                       FailureKind::badInput);
  return SweepRange{*from, *to};
}

namespace {

struct SweepState {
  explicit SweepState(asio::any_io_executor ex) : sock(ex), done(ex) {}
  udp::socket sock;
  Json candidates = Json::array();
  SearchLogin login;
  asio::steady_timer done;  // cancelled when the receive loop ends
  bool finished = false;
};

Task<void> receiveSweepReplies(std::shared_ptr<SweepState> st) {
  std::string buffer(wsd::kMaxReplyBytes, '\0');
  for (;;) {
    udp::endpoint sender;
    boost::system::error_code ec;
    std::size_t n =
        co_await st->sock.async_receive_from(asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view bytes(buffer.data(), n);
    std::string textUtf8 = text::isValidUtf8(bytes) ? std::string(bytes) : text::latin1ToUtf8(bytes);
    auto matches = wsd::readUnicastReply(textUtf8);
    if (!matches) continue;
    const std::string from = sender.address().to_string();
    for (const auto& m : *matches) {
      std::string host = from;
      bool ownAddress = false;  // the reply names the address; the sender's is not one it reported
      for (const auto& x : m.transportAddresses)
        if (auto h = wsd::uriHost(x)) {
          host = *h;
          ownAddress = true;
          break;
        }
      auto mac = wsd::macFromEndpoint(m.endpointAddress, false);
      if (mac && ownAddress) DeviceDiscovery::noteReported(host, *mac);
      st->candidates.push_back(candidate(host, st->login, mac ? Json(*mac) : Json(nullptr), m.deviceName.value_or(""),
                                         m.hardware.value_or(""), host));
    }
  }
  st->finished = true;
  st->done.cancel();
}

}  // namespace

namespace {

// A sweep of a large range probes for minutes: a few may run at once (a page that sweeps two VLANs
// side by side), each holding its place until it ends. Loop only.
constexpr int kSweepsAtOnce = 4;
int sweepsRunning = 0;

struct SweepPlace {
  SweepPlace() { ++sweepsRunning; }
  SweepPlace(const SweepPlace&) = delete;
  SweepPlace& operator=(const SweepPlace&) = delete;
  ~SweepPlace() { --sweepsRunning; }
};

}  // namespace

Task<Reply> DeviceDiscovery::startDiscovery(SearchLogin login, std::string rangeText, std::function<bool()> clientGone) {
  auto range = parseSweepRange(rangeText);
  if (range.isError()) co_return searchError(400, range.error());
  if (sweepsRunning >= kSweepsAtOnce)
    co_return searchError(503, "Too many range searches at once (at most " + std::to_string(kSweepsAtOnce) +
                                   "); try again when one has finished");
  const SweepPlace place;
  // A sweep whose client has gone stops: nobody would read its answer.
  auto gone = [&clientGone] { return clientGone && clientGone(); };
  const auto [from, to] = range.value();
  const auto timing = discoveryTiming();
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<SweepState>(ex);
  st->login = std::move(login);
  st->done.expires_at(asio::steady_timer::time_point::max());

  const auto locals = hostIpv4Addresses();
  auto readSubnets = [] { return localIpv4Addresses(std::chrono::seconds(5)); };
  auto listed = co_await runBlocking(std::move(readSubnets));
  std::vector<LocalAddress> subnets;
  if (auto* list = std::get_if<std::vector<LocalAddress>>(&listed)) subnets = std::move(*list);
  const std::string prefix = dottedQuad(from).substr(0, dottedQuad(from).rfind('.') + 1);
  std::string bindAddress = "0.0.0.0";
  for (const auto& a : locals)
    if (a.starts_with(prefix)) {
      bindAddress = a;
      break;
    }
  try {
    st->sock.open(udp::v4());
    st->sock.set_option(asio::socket_base::reuse_address(true));
    // Unicast keeps the system's time-to-live: the sweep is for cameras behind a router.
    st->sock.bind(udp::endpoint(asio::ip::make_address_v4(bindAddress), timing.sweepPort));
  } catch (const boost::system::system_error& e) {
    co_return searchError(400, "Socket bind failed: " + e.code().message());
  }
  spawnDetached(ex, receiveSweepReplies(st), "range sweep replies");

  const std::set<std::string> localSet(locals.begin(), locals.end());
  const std::string probe = wsd::unicastProbe(wsd::randomHexId());
  asio::steady_timer pace(ex);
  boost::system::error_code ec;
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t n = from; n <= to && !gone(); ++n) {
    const auto address = static_cast<std::uint32_t>(n);
    if (sweepSkips(address, subnets)) continue;
    const std::string dotted = dottedQuad(address);
    if (localSet.contains(dotted)) continue;
    st->sock.send_to(asio::buffer(probe), udp::endpoint(asio::ip::make_address_v4(address), wsd::kPort), 0, ec);
    // Paced against the clock, so the loop's own work does not add up over a long range.
    next += timing.sweepPace;
    pace.expires_at(next);
    co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const auto listenEnds = std::chrono::steady_clock::now() + timing.sweepListen;
  for (auto now = std::chrono::steady_clock::now(); now < listenEnds && !gone(); now = std::chrono::steady_clock::now()) {
    pace.expires_at(std::min(listenEnds, now + std::chrono::milliseconds(250)));
    co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  st->sock.close(ec);
  if (!st->finished) co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return jsonUtf8(st->candidates);
}

// ---- the address list ----

namespace {

// An address list holds at most this many addresses (after duplicates are removed), all read at
// once so that the list answers within one read's 10 seconds: each read holds a connection, and a
// list of thousands would take every descriptor the process has.
constexpr std::size_t kLargestAddressList = 256;
// An identity reply is four short lines; a camera that sends more is not read further.
constexpr std::size_t kLargestIdentityReply = 64 * 1024;

// The camera's key=value identity, or nothing: a refused login, another status, no answer within
// 10 seconds or an unreadable body all give nothing. `busy` is set when the read could not be made
// for want of a camera connection: that says nothing of the camera.
Task<std::optional<OrderedPairs>> readIdentity(std::string address, CameraLogin login, bool* busy) {
  if (!kapi::isIpLiteral(address)) co_return std::nullopt;  // the login goes to IP literals only
  net::HttpRequest request;
  request.url = "https://" + urlHost(address) +
                "/kAPI/element.cgi?action=read&group=Network.MacAddress&group=System.FriendlyName"
                "&group=System.ProductCode&group=Network.IPv4.IPAddress";
  net::FetchOptions options = net::cameraFetchOptions();
  options.maxBody = std::min(options.maxBody, kLargestIdentityReply);
  // The connection first, within the request limit: the 10 seconds are the camera's to answer in, not
  // time spent waiting behind other lists' reads.
  options.permit = co_await net::reserveCameraConnection(options.totalTimeout);
  if (!options.permit) {
    *busy = true;
    co_return std::nullopt;
  }
  try {
    auto exchange = kapi::fetch(std::move(login), std::move(request), std::move(options));
    const std::string message = "no answer within 10 seconds";
    FetchResult r = co_await withTimeLimit(std::move(exchange), std::chrono::seconds(10), message);
    if (r.isError()) co_return std::nullopt;
    co_return CommonUtils::parseXMLData(r.value());
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

struct ListState {
  std::vector<std::string> addresses;
  CameraLogin login;
  std::vector<std::optional<OrderedPairs>> results;
  std::size_t pending = 0;  // reads still running
  bool busy = false;        // a read found no camera connection in time
  std::unique_ptr<asio::steady_timer> allDone;
};

Task<void> readOne(std::shared_ptr<ListState> st, std::size_t i) {
  st->results[i] = co_await readIdentity(st->addresses[i], st->login, &st->busy);
  if (--st->pending == 0) st->allDone->cancel();
}

std::string valueOf(const OrderedPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return {};
}

}  // namespace

Task<Reply> DeviceDiscovery::manualIpAddressSearch(SearchLogin login, std::string list) {
  auto st = std::make_shared<ListState>();
  std::set<std::string> seen;
  for (const auto& piece : text::split(list, ','))
    if (auto t = text::trim(piece); !t.empty() && seen.emplace(t).second) st->addresses.emplace_back(t);
  if (st->addresses.empty()) co_return searchError(400, "The provided IP list is empty.");
  if (st->addresses.size() > kLargestAddressList)
    co_return searchError(400, "The IP list holds more than " + std::to_string(kLargestAddressList) + " addresses.");
  auto ex = co_await asio::this_coro::executor;
  st->login = {login.userName, login.password};
  st->results.resize(st->addresses.size());
  st->pending = st->addresses.size();
  st->allDone = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < st->addresses.size(); ++i) {
    spawnDetached(ex, readOne(st, i), "address list read");
    // Each read starts at once up to its connect: a few at a time, with the loop's other work between.
    if (i % 4 == 3) co_await asio::post(ex, asio::use_awaitable);
  }
  boost::system::error_code ec;
  if (st->pending) co_await st->allDone->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A list with addresses that were never asked would pass those cameras over as absent.
  if (st->busy)
    co_return searchError(503, "The program is busy: too many camera connections are open; not every address "
                               "could be read. Try again later.");
  Json candidates = Json::array();
  for (const auto& r : st->results) {
    if (!r) continue;
    const std::string ip = valueOf(*r, "Network.IPv4.IPAddress");
    const std::string mac = valueOf(*r, "Network.MacAddress");
    if (!ip.empty() && !mac.empty()) noteReported(ip, mac);
    candidates.push_back(candidate(ip, login, mac, valueOf(*r, "System.FriendlyName"), valueOf(*r, "System.ProductCode"), ip));
  }
  co_return jsonUtf8(candidates);
}

}  // namespace cvm
