// The routes of a camera's network, DHCP and IPv6 settings.
#include "core/camera/camera_reply.hpp"
#include "discovery/device_discovery.hpp"
#include "discovery/discovery_subsystem.hpp"
#include "util/text_codec.hpp"

namespace cvm {
namespace {

using D = DeviceDiscovery;
using Params = std::span<const std::string>;

// "status" as a decimal integer; anything else is the plain-text 500.
long long dhcpStatus(const Request& r) {
  auto status = text::parseDecimal(r.require("status"));
  // The dereference below relies on rejectParameter not returning.
  if (!status) rejectParameter(MissingAnswer::internalServerError, "status");
  return *status;
}

// Gathers the parameters both static-address routes share. Status and MAC are mandatory; the
// others may be missing.
D::AddressSettings addressChange(const Request& r) {
  D::AddressSettings c;
  c.status = dhcpStatus(r);
  c.mac = r.require("mac");
  c.ipaddress = r.param("ipaddress").value_or("");
  c.changeip = r.param("changeip").value_or("");
  // These three stay optional, so that a missing value remains distinct from an empty one or the
  // text "null".
  c.dns = r.param("dns");
  c.gateWay = r.param("gateWay");
  c.subNetMask = r.param("subNetMask");
  c.cameraStatus = r.param("cameraStatus").value_or("");
  return c;
}

Task<Reply> networkSetting(const Request& r, Params) {
  r.require("ipaddress");  // required, though the read goes to the stored address
  std::string mac = r.require("mac");
  auto result = co_await D::getNetWorkSetting(std::move(mac));
  co_return toReply(result);
}

Task<Reply> ipv6Enabled(const Request& r, Params) {
  std::string enabled = r.require("enabled");
  // No login is taken from the request: updateIpv6Enabled needs just the address, the MAC and the
  // new value.
  TargetRules rules;
  rules.answer = MissingAnswer::invalidParameter;
  rules.login = LoginFrom::none;
  CameraTarget camera = co_await CameraTarget::read(r, rules);
  co_return co_await D::updateIpv6Enabled(camera.ip(), camera.mac(), std::move(enabled));
}

Task<Reply> dhcp(const Request& r, Params) {
  r.require("ipaddress");  // required, though the update goes to the stored address
  const long long status = dhcpStatus(r);
  std::string mac = r.require("mac");
  auto result = co_await D::dhcpEnableDisable(status, std::move(mac));
  co_return toReply(result);
}

// Empty values are left out of the update, and a text "null" is passed on as it stands.
Task<Reply> dhcpWithValue(const Request& r, Params) {
  D::AddressSettings change = addressChange(r);
  auto result = co_await D::dhcpEnableDisableWithValue(std::move(change));
  co_return toReply(result);
}

// Differs from dhcpWithValue in how it treats "null": for DNS and gateway it sends an empty value,
// which clears them, and for the mask it sends nothing.
Task<Reply> dhcpWithValueNew(const Request& r, Params) {
  D::AddressSettings change = addressChange(r);
  auto result = co_await D::dhcpEnableDisableWithValueNew(std::move(change));
  co_return toReply(result);
}

}  // namespace

// Each route answers to GET, including those that change the camera.
void registerNetworkSettingRoutes(RouteTable& t) {
  t.get("/api/getNetWorkSetting/", networkSetting);
  t.get("/api/updateIpv6Enabled", ipv6Enabled);
  t.get("/api/enableDisableDHCP/", dhcp);
  t.get("/api/enableDisableDHCPWithValue/", dhcpWithValue);
  t.get("/api/enableDisableDHCPWithValueNew/", dhcpWithValueNew);
}

}  // namespace cvm
