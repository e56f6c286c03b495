// A camera's network settings over kAPI: reading its IPv4 and IPv6 groups, switching IPv6 and DHCP,
// and giving it a static address.
#include <chrono>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_target.hpp"
#include "core/camera/common_utils.hpp"
#include "discovery/device_discovery.hpp"
#include "util/text_codec.hpp"
#include "util/time_limits.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;
using AddressSettings = DeviceDiscovery::AddressSettings;

constexpr auto kExchangeLimit = std::chrono::seconds(60);
// How long a camera is given to take its new address after accepting it.
constexpr auto kSettleTime = std::chrono::seconds(20);

// The exchange within 60 seconds. One that brings no reply (no answer in time, a refused or dropped
// connection, a TLS failure, a challenge that cannot be answered) fails with `noReply`; a reply is
// judged as it is.
Task<FetchResult> withinLimit(Task<FetchResult> exchange, std::string noReply) {
  FetchResult result = FetchResult::failure("");
  try {
    result = co_await withTimeLimit(std::move(exchange), kExchangeLimit, "The camera did not answer within 60 seconds");
  } catch (const TimedOut&) {
    co_return FetchResult::failure(std::move(noReply), FailureKind::timedOut);
  }
  // A reply fails as "Failed to fetch data: ..." or "XML Parsing Error: ..."; "Error: ..." means none came.
  if (result.isError() && result.error().starts_with("Error: "))
    co_return FetchResult(Failure{result.kind(), std::move(noReply)});
  co_return result;
}

// One GET through the unlogged negotiating client. The coroutine owns the client, so an exchange that
// the time limit leaves behind still has it.
Task<FetchResult> unloggedGet(CameraLogin login, std::string url) {
  NegotiatingHttpClient client(std::move(login.userName), std::move(login.password));
  net::HttpRequest request;
  request.url = std::move(url);
  FetchResult result = co_await kapi::fetchThrough(client, std::move(request));
  co_return result;
}

// The record's scheme and port at the request's address; a camera without a record, or one in an
// address conflict, over HTTPS on the default port.
std::string addressChangeUrl(const CameraAuthorization* record, const std::string& ip, const KapiQuery& query) {
  if (record) return kapi::urlB1(*record, ip, query);
  kapi::requireIpLiteral(ip);
  return kapi::cameraUrl("https://" + urlHost(ip) + "/kAPI/" + query.text());
}

Task<FetchResult> sendAddressChange(std::string ip, std::string mac, std::string cameraStatus, KapiQuery query) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (cameraStatus == "Conflict") record = nullptr;
  CameraLogin login;
  if (record) login = {record->userName, record->password};
  else login = co_await defaultCameraLogin();
  std::string url;
  try {
    url = addressChangeUrl(record.get(), ip, query);
  } catch (const std::exception& e) {
    co_return FetchResult::failure("Error: " + failureText(e), FailureKind::badInput);
  }
  auto exchange = unloggedGet(std::move(login), std::move(url));
  FetchResult result = co_await withinLimit(std::move(exchange), "success");
  if (result.isSuccess() && !kapi::hasErrorLine(result.value())) co_await sleepFor(kSettleTime);
  co_return result;
}

std::string statusText(const AddressSettings& change) { return std::to_string(change.status); }

}  // namespace

Task<FetchResult> DeviceDiscovery::getNetWorkSettingXml(std::string mac) {
  auto record = co_await requireRecord(std::move(mac));
  const auto query = KapiQuery::read("Network.IPv4.Dhcp")
                         .add("group", "Network.IPv4.DNS")
                         .add("group", "Network.IPv4.Gateway")
                         .add("group", "Network.IPv4.IPAddress")
                         .add("group", "Network.IPv4.SubnetMask")
                         .add("group", "Network.IPv6");
  std::string url = kapi::urlB2(*record, query);
  CameraLogin login{record->userName, record->password};
  co_return co_await kapi::fetchGet(std::move(login), std::move(url));
}

Task<Result<OrderedPairs>> DeviceDiscovery::getNetWorkSetting(std::string mac) {
  FetchResult reply = co_await getNetWorkSettingXml(std::move(mac));
  co_return co_await kapi::keyValuesOf(std::move(reply));
}

Task<std::string> DeviceDiscovery::_getUrlUpdateIpv6Enabled(std::string ipaddress, std::string mac,
                                                             std::string enabled) {
  auto query = KapiQuery::update().add("Network.IPv6.Enabled", enabled);
  co_return co_await kapi::sharedSenderUrl(std::move(mac), std::move(ipaddress), std::move(query));
}

Task<Reply> DeviceDiscovery::updateIpv6Enabled(std::string ipaddress, std::string mac, std::string enabled) {
  std::string url = co_await _getUrlUpdateIpv6Enabled(std::move(ipaddress), mac, std::move(enabled));
  co_return co_await CommonUtils::callApi(std::move(url), std::move(mac));
}

Task<FetchResult> DeviceDiscovery::getDhcpEnableDisableXML(long long status, std::string mac) {
  auto record = co_await requireRecord(std::move(mac));
  const auto query = KapiQuery::update().add("Network.IPv4.Dhcp", std::to_string(status));
  std::string url = kapi::urlB2(*record, query);
  CameraLogin login{record->userName, record->password};
  auto exchange = kapi::fetchGet(std::move(login), std::move(url));
  co_return co_await withinLimit(std::move(exchange), "Rebooting TimeOut Failure");
}

Task<Result<Done>> DeviceDiscovery::dhcpEnableDisable(long long status, std::string mac) {
  co_return kapi::accepted(co_await getDhcpEnableDisableXML(status, std::move(mac)));
}

Task<FetchResult> DeviceDiscovery::getDhcpEnableDisableWithValueXML(AddressSettings change) {
  const std::pair<const char*, std::string> values[] = {
      {"Network.IPv4.Dhcp", statusText(change)},
      {"Network.IPv4.IPAddress", change.changeip},
      {"Network.IPv4.SubnetMask", change.subNetMask.value_or("")},
      {"Network.IPv4.Gateway", change.gateWay.value_or("")},
      {"Network.IPv4.DNS", change.dns.value_or("")},
  };
  auto query = KapiQuery::update();
  for (const auto& [key, value] : values)
    if (!value.empty()) query.add(key, value);
  co_return co_await sendAddressChange(std::move(change.ipaddress), std::move(change.mac),
                                       std::move(change.cameraStatus), std::move(query));
}

Task<FetchResult> DeviceDiscovery::getDhcpEnableDisableWithValueXMLNew(AddressSettings change) {
  auto query = KapiQuery::update().add("Network.IPv4.Dhcp", statusText(change));
  if (!change.changeip.empty()) query.add("Network.IPv4.IPAddress", change.changeip);
  // "null" clears DNS or gateway on the camera. A value left out leaves it as it is: an empty one
  // would clear it too.
  const std::string dns(text::trim(change.dns.value_or("")));
  if (change.dns == "null") query.add("Network.IPv4.DNS", "");
  else if (!dns.empty()) query.add("Network.IPv4.DNS", dns);
  if (change.gateWay == "null") query.add("Network.IPv4.Gateway", "");
  else if (!change.gateWay.value_or("").empty()) query.add("Network.IPv4.Gateway", *change.gateWay);
  // An empty mask is never sent, "null" included.
  if (change.subNetMask != "null" && !change.subNetMask.value_or("").empty())
    query.add("Network.IPv4.SubnetMask", *change.subNetMask);
  co_return co_await sendAddressChange(std::move(change.ipaddress), std::move(change.mac),
                                       std::move(change.cameraStatus), std::move(query));
}

Task<Result<Done>> DeviceDiscovery::dhcpEnableDisableWithValue(AddressSettings change) {
  co_return kapi::accepted(co_await getDhcpEnableDisableWithValueXML(std::move(change)));
}

Task<Result<Done>> DeviceDiscovery::dhcpEnableDisableWithValueNew(AddressSettings change) {
  co_return kapi::accepted(co_await getDhcpEnableDisableWithValueXMLNew(std::move(change)));
}

}  // namespace cvm
