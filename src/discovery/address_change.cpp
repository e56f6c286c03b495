// Changing one camera's address: over kAPI with the caller's login (not written to the camera-call
// log), then over ONVIF unless the camera refused the login.
#include <charconv>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "discovery/device_discovery.hpp"
#include "onvif/onvif_configuration.hpp"
#include "util/time_limits.hpp"

namespace cvm {
namespace {

using namespace std::chrono_literals;

// The time-out messages below spell out these 60 seconds, so change them together.
constexpr auto kReplyLimit = 60s;

// Accepts 1 to 65535 with nothing around the digits; "", "0", "65536", "-1" and "80a" give none.
std::optional<unsigned short> portNumber(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<unsigned short>(value);
}

// The sending owns its client: a sending that outlives its time limit finishes on its own.
Task<net::HttpResponse> sendOwned(std::shared_ptr<NegotiatingHttpClient> client, net::HttpRequest request) {
  net::HttpResponse response = co_await client->send(std::move(request));
  co_return response;
}

}  // namespace

std::string DeviceDiscovery::_buildApiUri(const std::string& host, std::string_view portText,
                                          const kapi::KapiQuery& query, bool https) {
  kapi::requireIpLiteral(host);
  // An unusable port text falls back to the scheme's default instead of failing: "8080" is kept,
  // while "" becomes 443 with https and 80 without.
  const unsigned short port = portNumber(portText).value_or(https ? 443 : 80);
  return std::string(https ? "https" : "http") + "://" + urlHost(host) + ":" + std::to_string(port) + "/kAPI/" +
         query.text();
}

// Matches parts of the text, case-sensitively, and the first hit wins, so a failure that mentions
// both a time-out and a refused connection is reported as a time-out.
std::string DeviceDiscovery::_getErrorMessage(std::string_view failure) {
  auto has = [&](std::string_view part) { return failure.find(part) != std::string_view::npos; };
  if (has("timed out") || has("timeout")) return "Request Timed Out: The server did not respond in time.";
  if (has("Invalid credential")) return "Invalid Credentials: Please check your login details.";
  if (has("XML Parsing Error")) return "Data Format Error: Unable to process server response.";
  if (has("refused the network connection")) return "Connection Refused: Device may be offline or unreachable.";
  return "Unexpected Error: " + std::string(failure);
}

// Works on its own copy of the change, because the login is moved out of it into the client while
// changeAddress still needs that login for ONVIF.
Task<Result<std::string>> DeviceDiscovery::getResolveIPConflictWithValueXML(AddressChange change) {
  auto query = kapi::KapiQuery::update();
  query.add("Network.IPv4.Dhcp", change.dhcpChoice);
  // Address and mask are sent only for the choice "0" with a new address given; otherwise the
  // request carries the Dhcp setting alone.
  if (change.dhcpChoice == "0" && change.newAddress)
    query.add("Network.IPv4.IPAddress", *change.newAddress).add("Network.IPv4.SubnetMask", change.subnetMask);
  net::HttpRequest request;
  request.url = _buildApiUri(change.currentAddress, change.portNumber, query, change.useHttps == "1");

  auto client = std::make_shared<NegotiatingHttpClient>(std::move(change.login.userName),
                                                        std::move(change.login.password));
  net::HttpResponse response;
  try {
    Task<net::HttpResponse> sending = sendOwned(std::move(client), std::move(request));
    response = co_await withTimeLimit(std::move(sending), kReplyLimit, "Request timed out after 60 seconds");
  } catch (const TimedOut&) {
    // This text differs from "Invalid credential", so changeAddress goes on to try ONVIF after a
    // time-out.
    co_return Result<std::string>::failure("Request timed out after 60 seconds", FailureKind::timedOut);
  } catch (const std::exception& e) {
    // A 401 that the client cannot answer (no challenge, an unknown scheme) refuses the login too.
    const FailureKind kind = kapi::failureKindOf(e);
    // changeAddress compares this exact text to decide against ONVIF. The longer wording from
    // _getErrorMessage would not match, so the refusal is answered before that call.
    if (kind == FailureKind::loginRefused) co_return Result<std::string>::failure("Invalid credential", kind);
    co_return Result<std::string>::failure(_getErrorMessage(failureText(e)), kind);
  }
  if (response.status == 401) co_return Result<std::string>::failure("Invalid credential", FailureKind::loginRefused);
  if (response.status != 200)
    co_return Result<std::string>::failure("Failed to fetch data: " + std::to_string(response.status));
  // A camera that accepts the request but reports an error in its body has not moved.
  if (kapi::hasErrorLine(response.body)) co_return Result<std::string>::failure("Invalid data");
  // Only success is held back, by ten seconds; failures return at once. With a slow reply the
  // caller can wait about 70 seconds in all.
  co_await sleepFor(10s);
  co_return std::string("Resolved IP");
}

Task<StatusModel> DeviceDiscovery::changeAddress(AddressChange change) {
  StatusModel model;
  // Checked before either protocol is tried, so a host name ends here and no request is sent.
  if (!kapi::isIpLiteral(change.currentAddress)) {
    model.data = "Invalid parameter";
    co_return model;
  }
  // Passed as a copy, not moved: the ONVIF attempt below reads the same fields again.
  auto overKapi = co_await getResolveIPConflictWithValueXML(change);
  // A refused login is final, since ONVIF would be given the same one. Every other kAPI failure,
  // such as a 404 or an error line in the body, falls through.
  if (overKapi.isSuccess() || overKapi.error() == "Invalid credential") {
    model.status = overKapi.isSuccess();
    model.data = overKapi.isSuccess() ? overKapi.value() : overKapi.error();
    co_return model;
  }
  // The model reports only the ONVIF outcome from here on, so the kAPI failure is logged now or
  // lost.
  logFailure(overKapi.fault());
  auto overOnvif = co_await OnvifConfiguration::resolveConflictNetworkWithOutToken(
      change.currentAddress, change.dhcpChoice, change.newAddress, change.subnetMask, change.login);
  model.status = overOnvif.isSuccess();
  // The suffix is added to ONVIF errors only: an error "No reply" becomes "No reply failed".
  model.data = overOnvif.isSuccess() ? overOnvif.value() : overOnvif.error() + " failed";
  co_return model;
}

// Success and failure both become a JSON reply built from the model, so the caller tells them
// apart by its status and data.
Task<Reply> DeviceDiscovery::resolveIPConflict(AddressChange change) {
  StatusModel model = co_await changeAddress(std::move(change));
  co_return CommonUtils::jsonEncodingResponse(model.toJson());
}

}  // namespace cvm
