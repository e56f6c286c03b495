#pragma once
// Finding cameras and identifying them: the three searches behind /api/getPrerequisiteDeviceDiscover,
// the identification of one candidate, the reads of a camera by its address, the one-shot list and
// the configuration-status and camera-information reads.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/camera/camera_models.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/camera/kapi_query.hpp"
#include "core/routes/reply.hpp"
#include "core/routes/request.hpp"
#include "discovery/camera_view.hpp"
#include "discovery/resolve_conflict.hpp"
#include "discovery/ws_discovery.hpp"
#include "platform/neighbour_table.hpp"
#include "util/runtime.hpp"

namespace cvm {

enum class NetworkType { network, vlan, manualSearch };
NetworkType networkTypeFromDisplayName(std::string_view text);  // anything unknown: network
std::string displayName(NetworkType t);                         // "Network", "VLAN", "Manual_Search"
std::string toString(NetworkType t);                            // "NetworkType.network"

// What the browser typed beside the address list; copied into every candidate.
struct SearchLogin {
  std::string userName, password, selectedProtocol, httpPort, httpsPort;
};

// The matches received per selected local address, in the order the addresses were tried.
using OnvifDevices = std::vector<std::pair<std::string, std::vector<wsd::ProbeMatch>>>;

// Timing of the searches; tests shorten them.
struct DiscoveryTiming {
  std::chrono::milliseconds multicastListen{1000};
  std::chrono::milliseconds sweepPace{8};
  std::chrono::milliseconds sweepListen{15000};
  unsigned short sweepPort = 54321;
};
DiscoveryTiming& discoveryTiming();

// The range of a sweep: checked, at most kMaxSweepAddresses addresses.
inline constexpr std::uint32_t kMaxSweepAddresses = 65536;
inline constexpr const char* kMaxSweepAddressesText = "65,536";
struct SweepRange {
  std::uint32_t from = 0, to = 0;
};
// The 400 texts of a bad range as the failure; throws std::invalid_argument for an IPv6 range (an
// address, but not one that can be counted).
Result<SweepRange> parseSweepRange(std::string_view text);
// Multicast addresses, 255.255.255.255 and the network and broadcast addresses of the subnets
// this host is on get no probe; every other address does (a .0 or .255 is a host in a /23).
bool sweepSkips(std::uint32_t address, const std::vector<LocalAddress>& subnets);
std::string dottedQuad(std::uint32_t address);
// {"error": text} with the searches' content type.
Reply searchError(unsigned status, std::string text);

// The identity-read path P, and Q (P with the configuration status).
extern const char* const kIdentityPath;
extern const char* const kIdentityPathWithStatus;
// P as the query of a camera URL form: "/kAPI/" + identityQuery().text() is P.
kapi::KapiQuery identityQuery();

// The login and stored fields of an identity read.
struct IdentityOptions {
  std::optional<std::string> mac;
  std::optional<int> protocol;  // 0 http, 1 https, 2 both
  std::optional<int> port;
};

// One camera's address change: the camera reached at `currentAddress` with the caller's login, scheme
// and port is moved to a static address ("0") or to DHCP ("1"). No stored record is read or written.
struct AddressChange {
  std::string currentAddress;
  std::string dhcpChoice;                 // "0" static, "1" DHCP; other texts go to the camera unchanged
  std::optional<std::string> newAddress;  // none: only the DHCP flag is sent
  std::string subnetMask;
  CameraLogin login;
  std::string useHttps;    // "1": HTTPS
  std::string portNumber;  // decimal; otherwise 443 / 80
};

class DeviceDiscovery {
 public:
  // Process-wide: the selected local addresses and the ARP rows copied per local address.
  static std::vector<std::string>& selectedlist();
  static std::vector<std::pair<std::string, std::vector<ArpEntry>>>& arpMapList();
  // The pairs (address, MAC as the camera wrote it) that cameras reported in a probe match or an
  // identity read; the ARP fix-up adds static rows only for these.
  // The list holds the newest kMaxReportedPairs pairs.
  static bool reportedByCamera(const std::string& ip, const std::string& mac);
  static void noteReported(const std::string& ip, const std::string& mac);
  static constexpr std::size_t kMaxReportedPairs = 100000;

  // iplist not empty: the selected list becomes iplist split at ",".
  static void selectAddresses(const std::string& iplist);
  // One multicast probe from each selected local address.
  static Task<OnvifDevices> probe();
  // Whether the host passes the two-part filter against the selected list (a host without a second
  // part does not).
  static bool passesFilter(const std::string& host);
  // The host of the match's first transport address when it passes the filter and is an IP literal;
  // none for a match that names no camera address.
  static std::optional<std::string> matchHost(const wsd::ProbeMatch& match);

  // The three searches; each answers the finished reply.
  static Task<Reply> getPrerequisiteDeviceDiscovery(SearchLogin login, std::string iplist);
  // The range sweep ends early once clientGone() says the client has left (empty: never); at most
  // four run at once, one more is answered 503.
  static Task<Reply> startDiscovery(SearchLogin login, std::string range, std::function<bool()> clientGone);
  static Task<Reply> manualIpAddressSearch(SearchLogin login, std::string list);

  // Identification of one candidate (the twelve query parameters).
  static Task<Camera> getIndividualDeviceDetails(const Request& request);
  // ARP fix-up before identification.
  static Task<void> resolveUnknownCamera(std::string interfaceIp, std::string interfaceName, std::string mac,
                                         std::string cameraIp);
  // The identity map, or the error text ("401", "Error: ...", "XML Parsing Error: ...",
  // "Invalid data format: ..."). Throws when the URL is not a camera URL.
  static Task<Result<Json>> getCameraDetails(std::string url, std::string ip, std::string password,
                                             std::string userName, IdentityOptions options = {});
  // The record of the MAC with this login (camera type kAPI): a new one, or the stored one updated;
  // an unset scheme choice or port leaves the stored one.
  static Task<void> storeLogin(std::string mac, std::string ip, std::string userName, std::string password,
                               std::optional<int> protocol, std::optional<int> httpPort, std::optional<int> httpsPort);
  // The configuration status reply (200 with the pairs, or a 500 error reply).
  static Task<Reply> getConfigStatus(std::string ip, std::string userName, std::string password, std::string mac);

  // Changing a camera's address: kAPI first, then ONVIF unless kAPI refused the login. The outcome
  // as a StatusModel ("Resolved IP", the ONVIF success text, "Invalid credential", or an ONVIF error
  // followed by " failed").
  static Task<StatusModel> changeAddress(AddressChange change);
  // changeAddress as the route answers it: always 200 with the StatusModel.
  static Task<Reply> resolveIPConflict(AddressChange change);
  // The kAPI attempt: "Resolved IP", or the error text.
  static Task<Result<std::string>> getResolveIPConflictWithValueXML(AddressChange change);
  // scheme://host:port/kAPI/<query>; the port text when it is a port number, else 443 or 80. The host
  // must be an IP literal (CustomError "Invalid parameter" otherwise).
  static std::string _buildApiUri(const std::string& host, std::string_view portText, const kapi::KapiQuery& query,
                                  bool https);
  static std::string _getErrorMessage(std::string_view failure);

  // Reading a camera by its address.
  static Task<Reply> getManuallyDiscover(std::string ip, std::string password, std::string port, std::string userName);
  static Task<Reply> getManuallyDiscoverWithIpListDetail(std::string ip, std::string userName, std::string password,
                                                         std::optional<std::string> protocol,
                                                         std::optional<std::string> httpPort,
                                                         std::optional<std::string> httpsPort);
  static Task<Result<Json>> getCameraManualDetails(std::string url, std::string ip, std::string password,
                                                   std::string userName);
  static Task<std::map<std::string, std::string>> getHttpMethodDetail(std::string host, std::string userName,
                                                                      std::string password);
  static std::string getCameraDetailUrl(const std::map<std::string, std::string>& settings, const std::string& ip);
  static std::string findNICForIp(const std::string& ip);

  // The one-shot list.
  static Task<Reply> getDeviceDiscovery(std::string userName, std::string password, std::string iplist);

  // Camera information and the jpeg page.
  static Task<Reply> getCameraInfo(std::string mac);
  static Task<Reply> getRtspStreamurl(std::string ip);

  // The camera view's zoom, orientation and role, at the record's address (camera_view.cpp).
  static Task<Result<ZoomValue>> getCameraZoomValue(CameraTarget camera, std::string imageSourceId);
  static Task<Result<Done>> getCameraZoomSetting(CameraTarget camera, std::string value, std::string imageSourceId);
  static Task<Result<OrderedPairs>> getCameraFlipAndMirror(CameraTarget camera, std::string imageSourceId);
  static Task<Result<OrderedPairs>> getCameraSetting(CameraTarget camera, std::string type, std::string imageSourceId);
  static Task<Result<UserRole>> getUserRole(CameraTarget camera);
  // The snapshot address at the request's address, the scheme's default port; the default camera
  // login without a record.
  static Task<Result<SnapshotAddress>> getSnapshotImage(std::string cameraip, std::string mac, std::string snapshotId);

  // Network, DHCP and IPv6 settings.
  // An address change as the browser asked for it. "dns", "gateWay" and "subNetMask" are absent when
  // the browser left them out.
  struct AddressSettings {
    std::string ipaddress;  // where the camera answers now
    std::string changeip;   // its new static address
    long long status = 0;   // 1 DHCP, 0 a static address
    std::optional<std::string> dns, gateWay, subNetMask;
    std::string mac;
    std::string cameraStatus;  // "Conflict": the camera is in an address conflict
  };
  // Every pair of the camera's IPv4 and IPv6 groups, read at the stored record's address. Throws when
  // the MAC has no record.
  static Task<Result<OrderedPairs>> getNetWorkSetting(std::string mac);
  static Task<FetchResult> getNetWorkSettingXml(std::string mac);
  // Network.IPv6.Enabled at the request's address, answered as CommonUtils::callApi answers. Throws
  // when the MAC has no record.
  static Task<Reply> updateIpv6Enabled(std::string ipaddress, std::string mac, std::string enabled);
  static Task<std::string> _getUrlUpdateIpv6Enabled(std::string ipaddress, std::string mac, std::string enabled);
  // Network.IPv4.Dhcp at the stored record's address, within 60 seconds; an exchange without a reply
  // is "Rebooting TimeOut Failure". Throws when the MAC has no record.
  static Task<Result<Done>> dhcpEnableDisable(long long status, std::string mac);
  static Task<FetchResult> getDhcpEnableDisableXML(long long status, std::string mac);
  // The address changes, unlogged, with the record's login (the default camera login without a record
  // or for a camera in conflict, then over HTTPS on the default port). An exchange without a reply is
  // "success" (the camera may have left for its new address); one accepted is followed by 20 seconds
  // in which the camera takes its new address.
  static Task<Result<Done>> dhcpEnableDisableWithValue(AddressSettings change);
  static Task<Result<Done>> dhcpEnableDisableWithValueNew(AddressSettings change);
  // Only the values given: Dhcp, IPAddress, SubnetMask, Gateway, DNS.
  static Task<FetchResult> getDhcpEnableDisableWithValueXML(AddressSettings change);
  // Dhcp, IPAddress, DNS (trimmed), Gateway, SubnetMask; "null" sends DNS or Gateway empty, which
  // clears it on the camera, and sends no mask.
  static Task<FetchResult> getDhcpEnableDisableWithValueXMLNew(AddressSettings change);
};


}  // namespace cvm
