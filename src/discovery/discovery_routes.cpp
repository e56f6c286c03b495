// The routes of finding and identifying cameras, the ARP table and the configuration status.
#include "core/camera/camera_target.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "discovery/camera_view.hpp"
#include "discovery/device_discovery.hpp"
#include "discovery/discovery_subsystem.hpp"
#include "util/text_codec.hpp"

namespace cvm {
namespace {

using D = DeviceDiscovery;

// The braces fill SearchLogin by position and the reads run left to right. All five fields are
// strings, so a changed order here or in the struct still compiles but puts a value in the wrong
// field.
SearchLogin searchLogin(const Request& r) {
  return {r.require("username"), r.require("password"), r.require("selectedProtocol"), r.require("httpPort"),
          r.require("httpsPort")};
}

// The network type decides what iplist means: selected local addresses for the multicast search, a
// range for the sweep, or a list of camera addresses. A type text that is not recognised counts as
// network, so it ends in the multicast search.
Task<Reply> discover(const Request& r, std::span<const std::string>) {
  const auto type = networkTypeFromDisplayName(r.require("networkType"));
  // The value is dropped; the call is kept only for the check that require makes.
  r.require("is_back");
  std::string iplist = r.require("iplist");
  SearchLogin login = searchLogin(r);
  // This branch returns before the try block, so an exception from the multicast search leaves the
  // handler instead of becoming the 500 reply below.
  if (type == NetworkType::network)
    co_return co_await D::getPrerequisiteDeviceDiscovery(std::move(login), std::move(iplist));
  // The sweep and the address list answer any failure of their own as 500 {"error": <text>}.
  std::optional<std::string> failure;
  try {
    Reply reply;
    if (type == NetworkType::vlan) {
      // Copied because the request is const; the sweep then owns its callable and asks it whether
      // to stop early.
      std::function<bool()> clientGone = r.clientGone;
      reply = co_await D::startDiscovery(std::move(login), std::move(iplist), std::move(clientGone));
    } else {
      reply = co_await D::manualIpAddressSearch(std::move(login), std::move(iplist));
    }
    co_return reply;
  } catch (const std::exception& e) {
    failure = failureText(e);
  }
  // Reached only through the catch, since success has already returned, so failure holds a text
  // whenever it is dereferenced.
  co_return searchError(500, *failure);
}

// A camera address in a path: an IPv6 literal may come in brackets, as in a URL.
std::string pathAddress(const std::string& segment) {
  if (segment.size() > 2 && segment.front() == '[' && segment.back() == ']') {
    std::string inner = segment.substr(1, segment.size() - 2);
    if (inner.find(':') != std::string::npos && kapi::isIpLiteral(inner)) return inner;
  }
  return segment;
}

Task<Reply> identify(const Request& r, std::span<const std::string>) {
  Camera camera = co_await D::getIndividualDeviceDetails(r);
  co_return Reply::json(camera.toJson());
}

Task<Reply> singleCamera(const Request& r, std::span<const std::string>) {
  std::string user = r.require("username"), password = r.require("password"), ip = r.require("ipAddress");
  std::string port = r.param("portNumber").value_or("");
  // The password goes before the port and the user name last. All four are strings, so the
  // compiler does not catch a swap.
  co_return co_await D::getManuallyDiscover(std::move(ip), std::move(password), std::move(port), std::move(user));
}

Task<Reply> addressFromList(const Request& r, std::span<const std::string>) {
  std::string user = r.require("username"), password = r.require("password");
  std::string address(text::trim(r.require("ipAddressList")));
  std::erase(address, '"');
  std::string ip(text::trim(address));
  // These stay optional so that the callee can tell an absent parameter from an empty one.
  auto protocol = r.param("selectedProtocol"), httpPort = r.param("httpPort"), httpsPort = r.param("httpsPort");
  co_return co_await D::getManuallyDiscoverWithIpListDetail(std::move(ip), std::move(user), std::move(password),
                                                            std::move(protocol), std::move(httpPort),
                                                            std::move(httpsPort));
}

// Success wraps the single identity map in a one-element array, so "cameras" is a list even for
// one camera.
Task<Reply> identityReply(const Result<Json>& result) {
  if (result.isError()) co_return CommonUtils::parseErrorHandling(result.error());
  co_return Reply::json(Json{{"status", true}, {"cameras", Json::array({result.value()})}});
}

// The URL and the login come from the stored record of the MAC. The address in the path is checked
// before the record is looked up and is then passed along beside the URL.
Task<Reply> storedCamera(const Request& r, std::span<const std::string> segments) {
  const std::string ip = pathAddress(segments[0]);
  kapi::requireIpLiteral(ip);
  std::string mac = r.require("mac");
  auto record = co_await requireRecord(std::move(mac));
  std::string url = kapi::urlB2(*record, identityQuery());
  auto result = co_await D::getCameraManualDetails(std::move(url), ip, record->password, record->userName);
  co_return co_await identityReply(result);
}

// Works without a stored record: the login comes from the query, and the URL is HTTPS without a
// port, which means 443. The address is checked before it becomes part of the URL.
Task<Reply> cameraAtPath(const Request& r, std::span<const std::string> segments) {
  const std::string ip = pathAddress(segments[0]);
  kapi::requireIpLiteral(ip);
  std::string user = r.require("username"), password = r.require("password");
  std::string url = "https://" + urlHost(ip) + kIdentityPath;
  auto result = co_await D::getCameraDetails(std::move(url), ip, password, user);
  co_return co_await identityReply(result);
}

Task<Reply> cameraList(const Request& r, std::span<const std::string>) {
  std::string user = r.require("username"), password = r.require("password");
  r.require("is_back");
  std::string iplist = r.require("iplist");
  co_return co_await D::getDeviceDiscovery(std::move(user), std::move(password), std::move(iplist));
}

// One factory serves the three ARP routes. The action is captured by value because the returned
// handler outlives this call, and the lambda is no coroutine itself: it just hands on the task of
// arpRoute.
Handler arp(ArpRouteAction action) {
  return [action](const Request& r, std::span<const std::string>) { return arpRoute(action, r.body); };
}

Task<Reply> addressChange(const Request& r, std::span<const std::string>) {
  // An absent parameter becomes an empty text instead of an error. Without useHttps and
  // portNumber, for example, the camera is addressed over HTTP on port 80.
  auto text = [&](const char* name) { return r.param(name).value_or(""); };
  AddressChange change{text("ipaddress"), text("isDhcp"),   text("changeip"),   text("subNetMask"),
                       {text("username"), text("password")}, text("useHttps"), text("portNumber")};
  co_return co_await D::resolveIPConflict(std::move(change));
}

Task<Reply> configStatus(const Request& r, std::span<const std::string>) {
  TargetRules rules;
  // Lets the status be read without a login in the query.
  rules.login = LoginFrom::recordOrDefault;
  CameraTarget camera = co_await CameraTarget::read(r, rules);
  co_return co_await D::getConfigStatus(camera.ip(), camera.login().userName, camera.login().password, camera.mac());
}

Task<Reply> cameraInfo(const Request& r, std::span<const std::string>) {
  // The address must be sent but is not used; the camera is found by its MAC alone.
  r.require("ipAddress");
  std::string mac = r.require("mac");
  co_return co_await D::getCameraInfo(std::move(mac));
}

Task<Reply> jpegPage(const Request& r, std::span<const std::string>) {
  std::string ip = r.require("ipAddress");
  co_return co_await D::getRtspStreamurl(std::move(ip));
}

}  // namespace

// A <cameraip> part of a path reaches its handler as segments[0]. The two calls at the end add
// further routes to the same table.
void registerDiscoveryRoutes(RouteTable& t) {
  t.get("/api/getPrerequisiteDeviceDiscover", discover);
  t.get("/api/getIndividualDeviceDetails", identify);
  t.get("/api/manually-camera-details-single-camera", singleCamera);
  t.get("/api/manually-camera-details-ipAddressList", addressFromList);
  t.get("/api/camera-detail/<cameraip>", storedCamera);
  t.get("/api/camera-details/<cameraip>", cameraAtPath);
  t.get("/api/cameras", cameraList);
  t.post("/api/addMacInArpTable", arp(ArpRouteAction::add));
  t.post("/api/deleteIpAddressInArp", arp(ArpRouteAction::remove));
  t.post("/api/getArbDeviceList", arp(ArpRouteAction::read));
  t.post("/api/arpResolveConflict", [](const Request& r, std::span<const std::string>) {
    return ResolveConflict::resolveIPConflict(r.body);
  });
  t.get("/api/getConfigStatus/", configStatus);
  t.get("/api/resolveIpConflict/", addressChange);
  t.get("/api/cameraInfo", cameraInfo);
  t.get("/api/getrtspUrl", jpegPage);
  registerNetworkSettingRoutes(t);
  registerCameraViewRoutes(t);
}

}  // namespace cvm
