/*
 * Carries device management calls to a camera over ONVIF: factory default, DNS, network
 * interfaces, gateway, users and firmware upgrade. For a call with arguments, a typed value is
 * turned into an XML fragment, wrapped in its operation element by DeviceManagementRequestExt and
 * sent to the device service by DevicemanagementExt. Where the answer matters, the response
 * element is picked out of the JSON body and read by a fromMap. The toMap methods go the other
 * way, back to that JSON form, and are separate from buildXml, which writes only what a request
 * carries. Nothing is kept between calls; the connection comes from the caller.
 */
#include "onvif/devicemanagement_ext.hpp"

#include "onvif/onvif_log.hpp"

namespace cvm::onvif {
namespace {

using U = OnvifUtil;

// Element text sits under "$" in the map form, so "Soft" becomes {"$": "Soft"}. A missing value
// becomes JSON null, which keeps the key present in the output.
Json textMap(const std::optional<std::string>& v) { return v ? Json{{"$", *v}} : Json(nullptr); }

std::optional<std::string> textAt(const Json& map, std::string_view key) {
  // The child is handed on unchecked, so the mapper has to accept the null pointer of an absent
  // key.
  return U::nullableStringMappedFromXml(U::child(map, key));
}

}  // namespace

// This text goes into the request as the value of tds:FactoryDefault, so changing it changes what
// the camera is told. toString adds the type name in front ("FactoryResetType.Hard") and does not
// fit there.
std::string factoryResetName(FactoryResetType t) { return t == FactoryResetType::Hard ? "Hard" : "Soft"; }
std::string toString(FactoryResetType t) { return "FactoryResetType." + factoryResetName(t); }

IPAddress IPAddress::fromMap(const Json& map) {
  return IPAddress{textAt(map, "Address"), U::nullableIntMappedFromXml(U::child(map, "PrefixLength"))};
}

Json IPAddress::toMap() const {
  // The prefix length is written as text, so 24 becomes {"$": "24"}, and a missing one becomes
  // null.
  return Json{{"Address", textMap(address)},
              {"PrefixLength", prefixLength ? Json{{"$", std::to_string(*prefixLength)}} : Json(nullptr)}};
}

XmlFragment IPAddress::buildXml() const {
  return XmlWriter().element("tt:Address", address).element("tt:PrefixLength", prefixLength).finish();
}

Config Config::fromMap(const Json& map) {
  Config c;
  if (const Json* m = U::child(map, "Manual")) c.manual = IPAddress::fromMap(*m);
  if (const Json* d = U::child(map, "FromDHCP")) c.fromDHCP = IPAddress::fromMap(*d);
  // Manual and FromDHCP may be absent and then stay unset; DHCP is the one entry read through
  // required.
  c.dhcp = U::boolMappedFromXml(U::required(map, "DHCP"));
  return c;
}

Json Config::toMap() const {
  return Json{{"Manual", manual ? manual->toMap() : Json(nullptr)},
              {"FromDHCP", fromDHCP ? fromDHCP->toMap() : Json(nullptr)},
              {"DHCP", dhcp ? Json{{"$", *dhcp ? "true" : "false"}} : Json(nullptr)}};
}

// FromDHCP is left out on purpose of the format: it reports what the camera was leased and is no
// part of a set request. Manual has to come before DHCP, the order the ONVIF schema gives.
XmlFragment Config::buildXml() const {
  XmlWriter w;
  if (manual) w.open("tt:Manual").fragment(manual->buildXml()).close();
  return w.element("tt:DHCP", dhcp).finish();
}

IPv4 IPv4::fromMap(const Json& map) {
  IPv4 v;
  if (const Json* c = U::child(map, "Config")) v.config = Config::fromMap(*c);
  return v;
}

Json IPv4::toMap() const { return Json{{"Config", config ? config->toMap() : Json(nullptr)}}; }

// The settings of config follow tt:Enabled directly, without a Config element around them, unlike
// in the map form. With a manual prefix length of 24 and dhcp false the order is Enabled "true",
// Manual, DHCP "false".
XmlFragment IPv4::buildXml() const {
  XmlWriter w;
  w.element("tt:Enabled", "true");
  if (config) w.fragment(config->buildXml());
  return w.finish();
}

HwAddress HwAddress::fromMap(const Json& map) { return HwAddress{textAt(map, "HwAddress")}; }
Json HwAddress::toMap() const { return Json{{"HwAddress", textMap(hwAddress)}}; }

NetworkInterfaces NetworkInterfaces::fromMap(const Json& map) {
  NetworkInterfaces ni;
  // The token is an XML attribute, so its text is the value itself and not held under "$". A value
  // that is not a string makes get throw.
  if (const Json* t = U::child(map, "@token")) ni.token = t->get<std::string>();
  if (const Json* v = U::child(map, "IPv4")) ni.ipv4 = IPv4::fromMap(*v);
  if (const Json* i = U::child(map, "Info")) ni.info = HwAddress::fromMap(*i);
  return ni;
}

Json NetworkInterfaces::toMap() const {
  return Json{{"@token", token ? Json(*token) : Json(nullptr)},
              {"IPv4", ipv4 ? ipv4->toMap() : Json(nullptr)},
              {"Info", info ? info->toMap() : Json(nullptr)}};
}

// The token stands beside tds:NetworkInterface as an element of its own, not as an attribute.
// Enabled is fixed to "true", so sending any change also asks for the interface to be enabled, and
// info is not sent.
XmlFragment NetworkInterfaces::buildXml() const {
  XmlWriter w;
  w.element("tds:InterfaceToken", token).open("tds:NetworkInterface").element("tt:Enabled", "true");
  // This close ends tt:IPv4 only; tds:NetworkInterface stays open until the return. Without IPv4
  // settings an empty element takes their place.
  if (ipv4) w.open("tt:IPv4").fragment(ipv4->buildXml()).close();
  else w.element("tt:IPv4");
  return w.close().finish();
}

NetworkGateway NetworkGateway::fromMap(const Json& map) { return NetworkGateway{textAt(map, "IPv4Address")}; }
Json NetworkGateway::toMap() const { return Json{{"IPv4Address", textMap(ipv4Address)}}; }
// The prefix is tds, not tt, because the address is a direct child of the tds request element.
XmlFragment NetworkGateway::buildXml() const { return XmlWriter().element("tds:IPv4Address", ipv4Address).finish(); }

SetNetworkInterfacesResponse SetNetworkInterfacesResponse::fromMap(const Json& map) {
  return {U::nullableBoolMappedFromXml(U::child(map, "RebootNeeded"))};
}

StartFirmwareUpgradeResponse StartFirmwareUpgradeResponse::fromMap(const Json& map) {
  // Filled by position from three values of one type. The two times stay text, as ONVIF sends
  // durations such as "PT10S", so a caller that wants to wait must parse them.
  return {textAt(map, "UploadUri"), textAt(map, "UploadDelay"), textAt(map, "ExpectedDownTime")};
}

Json StartFirmwareUpgradeResponse::toMap() const {
  return Json{{"UploadUri", textMap(uploadUri)},
              {"UploadDelay", textMap(uploadDelay)},
              {"ExpectedDownTime", textMap(expectedDownTime)}};
}

// Missing values show up as null in the text, since toMap keeps their keys.
std::string StartFirmwareUpgradeResponse::toString() const { return toMap().dump(); }

XmlFragment DeviceManagementRequestExt::setSystemFactoryDefault(FactoryResetType type) {
  return XmlWriter().open("tds:SetSystemFactoryDefault").element("tds:FactoryDefault", factoryResetName(type))
      .close().finish();
}

XmlFragment DeviceManagementRequestExt::setDNS(const DnsInformation& dns) {
  // front() on an empty list would be undefined, hence the check. The throw happens while the body
  // is built, so the awaiter of setDNS gets the error and no request has been sent.
  if (dns.dnsManual.empty()) throw OnvifError("DNS information without a manual entry");
  // Only the first manual entry goes out; with two entries in the list, the second is not sent.
  const DnsEntry& e = dns.dnsManual.front();
  XmlWriter w;
  // An unset fromDHCP is sent as false, and the search domain goes out as an empty element.
  w.open("tds:SetDNS").element("tds:FromDHCP", xmlBoolean(dns.fromDHCP.value_or(false))).element("tds:SearchDomain");
  w.open("tds:DNSManual").element("tt:Type", e.type).element("tt:IPv4Address", e.ipv4Address).close();
  return w.close().finish();
}

XmlFragment DeviceManagementRequestExt::setNetworkInterfaces(const NetworkInterfaces& ni) {
  return XmlWriter().open("tds:SetNetworkInterfaces").fragment(ni.buildXml()).close().finish();
}

XmlFragment DeviceManagementRequestExt::setNetworkDefaultGateway(const NetworkGateway& gateway) {
  return XmlWriter().open("tds:SetNetworkDefaultGateway").fragment(gateway.buildXml()).close().finish();
}

// Carries exactly one user, despite the plural name. SetUser changes an account that the camera
// already has; it does not create one.
XmlFragment DeviceManagementRequestExt::setUsers(const OnvifUser& user) {
  XmlWriter w;
  w.open("tds:SetUser").open("tds:User").element("tt:Username", user.userName).element("tt:Password", user.password);
  return w.element("tt:UserLevel", user.userLevel).close().close().finish();
}

XmlFragment DeviceManagementRequestExt::getNetworkInterfaces() { return deviceBody("GetNetworkInterfaces"); }
XmlFragment DeviceManagementRequestExt::getNetworkDefaultGateway() { return deviceBody("GetNetworkDefaultGateway"); }
// Named like a getter, but the operation it builds tells the camera to begin a firmware upgrade.
XmlFragment DeviceManagementRequestExt::getStartFirmwareUpgrade() { return deviceBody("StartFirmwareUpgrade"); }

// The connection is held by reference across the co_await, here and in the calls below, so it must
// outlive the task. The reply is dropped: returning without an exception is the only sign of
// success.
Task<void> DevicemanagementExt::setSystemFactoryDefault(const OnvifConnection& c, FactoryResetType type) {
  OnvifLog::debug(kDeviceLogger, "setSystemFactoryDefault");
  co_await c.securedRequestCustom(c.deviceService(), DeviceManagementRequestExt::setSystemFactoryDefault(type));
}

// dns is taken by value, so the coroutine owns its copy and the caller's may go away while the
// task waits.
Task<void> DevicemanagementExt::setDNS(const OnvifConnection& c, DnsInformation dns) {
  OnvifLog::debug(kDeviceLogger, "setDNS");
  co_await c.securedRequestCustom(c.deviceService(), DeviceManagementRequestExt::setDNS(dns));
}

Task<SetNetworkInterfacesResponse> DevicemanagementExt::setNetworkInterfaces(const OnvifConnection& c,
                                                                             NetworkInterfaces ni) {
  OnvifLog::debug(kDeviceLogger, "setNetworkInterfaces");
  Json body = co_await c.securedRequestCustom(c.deviceService(), DeviceManagementRequestExt::setNetworkInterfaces(ni));
  // The response element is demanded, but RebootNeeded within it may be missing; the result then
  // holds no value, which is not the same as false.
  co_return SetNetworkInterfacesResponse::fromMap(U::required(body, "SetNetworkInterfacesResponse"));
}

Task<void> DevicemanagementExt::setNetworkDefaultGateway(const OnvifConnection& c, NetworkGateway gateway) {
  OnvifLog::debug(kDeviceLogger, "setNetworkDefaultGateway");
  co_await c.securedRequestCustom(c.deviceService(), DeviceManagementRequestExt::setNetworkDefaultGateway(gateway));
}

Task<bool> DevicemanagementExt::setUsers(const OnvifConnection& c, OnvifUser user) {
  OnvifLog::debug(kDeviceLogger, "setUsers");
  co_await c.securedRequestCustom(c.deviceService(), DeviceManagementRequestExt::setUsers(user));
  // No other value is ever returned, so a caller learns of a failure from an exception and not
  // from false.
  co_return true;
}

Task<NetworkInterfaces> DevicemanagementExt::getNetworkInterfaces(const OnvifConnection& c) {
  OnvifLog::debug(kDeviceLogger, "getNetworkInterfaces");
  Json body = co_await c.securedRequest(c.deviceService(), DeviceManagementRequestExt::getNetworkInterfaces());
  co_return NetworkInterfaces::fromMap(
      U::required(U::required(body, "GetNetworkInterfacesResponse"), "NetworkInterfaces"));
}

Task<NetworkGateway> DevicemanagementExt::getNetworkDefaultGateway(const OnvifConnection& c) {
  OnvifLog::debug(kDeviceLogger, "getNetworkDefaultGateway");
  Json body = co_await c.securedRequest(c.deviceService(), DeviceManagementRequestExt::getNetworkDefaultGateway());
  co_return NetworkGateway::fromMap(
      U::required(U::required(body, "GetNetworkDefaultGatewayResponse"), "NetworkGateway"));
}

// Not a plain query: it asks the camera to start an upgrade, and the answer says where to upload
// the image and how long to wait. Don't call it just to look up the address.
Task<StartFirmwareUpgradeResponse> DevicemanagementExt::getFirmwareUpgrade(const OnvifConnection& c) {
  OnvifLog::debug(kDeviceLogger, "startFirmwareUpgrade");
  Json body = co_await c.securedRequest(c.deviceService(), DeviceManagementRequestExt::getStartFirmwareUpgrade());
  co_return StartFirmwareUpgradeResponse::fromMap(U::required(body, "StartFirmwareUpgradeResponse"));
}

}  // namespace cvm::onvif
