/*
 * Talks SOAP to one camera over HTTP and turns its replies into JSON maps and small structs. A
 * connection starts in connect(), which measures the camera's clock and then learns the service
 * addresses; the operations use those addresses afterwards. An operation builds a body fragment
 * and passes it through request(), which wraps it in an envelope and hands it to exchange(), where
 * the HTTP POST is made and failures become exceptions. The clock offset is the state that changes
 * later: secured envelopes are stamped with it, and a refused login causes it to be measured
 * again.
 */
#include "onvif/onvif_client.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "core/camera/http_transport.hpp"
#include "onvif/onvif_log.hpp"

namespace cvm::onvif {
namespace {

using U = OnvifUtil;

// The total limit is the tighter bound when both phases are slow: a connect that takes 19 s and a
// reply that takes 9 s still fit into 30 s, while the single limits alone do not cover the time
// spent reading a long body. The connection budget comes from cameraConnectionBudget().
net::FetchOptions transportOptions() {
  net::FetchOptions o;
  o.connectTimeout = std::chrono::seconds(20);
  o.replyTimeout = std::chrono::seconds(10);
  o.totalTimeout = std::chrono::seconds(30);
  // 16 shifted left by 20 bits is 16,777,216 bytes, so the limit on a reply body is 16 MiB.
  o.maxBody = std::size_t(16) << 20;
  o.connectionBudget = net::cameraConnectionBudget();
  return o;
}

// The detailed cause goes only to the log; the exception carries the fixed text kNetworkFailed.
// The type still matters: OnvifNotAuthorized is what request() and openRequest() catch to try
// again, so the flag must be set for a refused login and for nothing else.
[[noreturn]] void transportFailure(const std::string& error, bool notAuthorized = false) {
  OnvifLog::error(kTransportLogger, "Transport error: " + error);
  if (notAuthorized) throw OnvifNotAuthorized(kNetworkFailed);
  throw OnvifError(kNetworkFailed);
}

// A fault whose code or subcode names NotAuthorized (ter:NotAuthorized, any prefix).
bool isNotAuthorized(const Json& fault) {
  const Json* code = fault.is_object() ? U::child(fault, "Code") : nullptr;
  // Walks from Code down through nested Subcodes, at most eight levels, so a deeply nested reply
  // cannot keep the loop going. With Code value "env:Sender" and Subcode value
  // "ter:NotAuthorized", the first pass finds no match and the second returns true. A missing or
  // non-object level ends the walk with false.
  for (int depth = 0; code && code->is_object() && depth < 8; ++depth) {
    if (auto value = U::nullableStringMappedFromXml(U::child(*code, "Value")); value && value->ends_with("NotAuthorized"))
      return true;
    code = U::child(*code, "Subcode");
  }
  return false;
}

std::string textOf(const Json& map, std::string_view key) {
  return U::stringMappedFromXml(U::required(map, key));
}

std::optional<std::string> nullableText(const Json& map, std::string_view key) {
  return U::nullableStringMappedFromXml(U::child(map, key));
}

// <name xmlns="(device namespace)"><child>text</child></name>
XmlFragment deviceBody(XmlName name, XmlName child, std::string_view text) {
  return XmlWriter().open(name).attribute("xmlns", ns::kDevice).element(child, text).close().finish();
}

// <ProfileToken>token</ProfileToken> as the last child of the operation.
XmlFragment mediaBody(XmlName operation, const char* service, const XmlFragment& before, const std::string& token) {
  // The fragment passed as before is written ahead of the token, which keeps the element order
  // fixed; an empty fragment leaves the token as the only child.
  return XmlWriter().open(operation).attribute("xmlns", service).fragment(before).element("ProfileToken", token)
      .close().finish();
}

// Returns camera time minus local time, so adding the result to the local clock gives the camera's
// clock. A camera at 12:00:10 while this host reads 12:00:00 yields +10,000 ms.
std::chrono::milliseconds clockOffsetOf(const Json& body) {
  const Json& dt = U::required(U::required(body, "GetSystemDateAndTimeResponse"), "SystemDateAndTime");
  const Json* utc = U::child(dt, "UTCDateTime");
  // Without a UTC time there is nothing to compare, so the two clocks are taken as equal.
  if (!utc) return std::chrono::milliseconds(0);
  const Json& date = U::required(*utc, "Date");
  const Json& time = U::required(*utc, "Time");
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
  tm.tm_year = static_cast<int>(U::intMappedFromXml(U::required(date, "Year"))) - 1900;
  tm.tm_mon = static_cast<int>(U::intMappedFromXml(U::required(date, "Month"))) - 1;
  tm.tm_mday = static_cast<int>(U::intMappedFromXml(U::required(date, "Day")));
  tm.tm_hour = static_cast<int>(U::intMappedFromXml(U::required(time, "Hour")));
  tm.tm_min = static_cast<int>(U::intMappedFromXml(U::required(time, "Minute")));
  tm.tm_sec = static_cast<int>(U::intMappedFromXml(U::required(time, "Second")));
  // timegm reads the fields as UTC. mktime would apply the host's time zone and shift the offset
  // by whole hours.
  auto camera = std::chrono::system_clock::from_time_t(timegm(&tm));
  return std::chrono::duration_cast<std::chrono::milliseconds>(camera - std::chrono::system_clock::now());
}

}  // namespace

XmlFragment deviceBody(XmlName name) { return XmlWriter().open(name).attribute("xmlns", ns::kDevice).close().finish(); }

std::string deviceServiceAddress(const std::string& address) {
  auto url = kapi::onvifDeviceServiceUrl(address);
  if (!url) throw CustomError("Invalid parameter");
  return *url;
}

// Both success and fault replies are parsed by parseEnvelope; what differs is the text thrown. A
// fault in a 2xx reply is thrown with the fault itself as JSON, a fault in a 400 or 500 reply with
// the fixed kOperationFailed after the fault is logged. In both cases a NotAuthorized fault gets
// its own exception type, which the retry logic above this function depends on.
Task<SoapReply> exchange(std::string address, std::string envelope) {
  OnvifLog::debug(kTransportLogger, "\nURI: " + address);
  OnvifLog::debug(kTransportLogger, "\nREQUEST:\n" + envelope);
  net::HttpRequest req;
  req.method = "POST";
  req.url = address;
  req.headers.add("content-type", "application/soap+xml; charset=utf-8");
  req.body = std::move(envelope);
  net::HttpResponse resp;
  try {
    resp = co_await net::fetch(std::move(req), transportOptions());
  } catch (const net::HttpBusy& e) {
    // Not the camera's failure: this program had no room for the exchange; the text says so.
    OnvifLog::error(kTransportLogger, std::string("\nERROR:\n") + e.what());
    // Keeps the exception's own text, unlike the general handler below, which replaces it with
    // kNetworkFailed. Handlers are tried in order, so this one has to stay first.
    throw OnvifError(e.what());
  } catch (const std::exception& e) {
    OnvifLog::error(kTransportLogger, std::string("\nERROR:\n") + e.what());
    transportFailure(e.what());
  }
  if (resp.status >= 200 && resp.status < 300) {
    OnvifLog::debug(kTransportLogger, "\nRESPONSE:\n" + resp.body);
    SoapReply reply = parseEnvelope(resp.body);
    if (reply.fault) {
      // The fault's text may hold bytes that are not UTF-8; they are replaced, not thrown over.
      if (isNotAuthorized(*reply.fault)) throw OnvifNotAuthorized(dumpJson(*reply.fault));
      throw OnvifError(dumpJson(*reply.fault));
    }
    co_return reply;
  }
  // A status outside 2xx is a failed exchange like any other: its error record comes first.
  std::string error = fmt::format("HTTP status {} {}", resp.status, resp.reason);
  OnvifLog::error(kTransportLogger, "\nERROR:\n" + error);
  // SOAP faults travel with these two statuses, so only their bodies are parsed. A body without a
  // fault falls through to the plain HTTP failure below.
  if (resp.status == 400 || resp.status == 500) {
    OnvifLog::error(kTransportLogger, "ERROR RESPONSE:\n" + resp.body);
    SoapReply reply = parseEnvelope(resp.body);
    if (reply.fault) {
      OnvifLog::error(kTransportLogger, "ONVIF fault: " + dumpJson(*reply.fault));
      if (isNotAuthorized(*reply.fault)) throw OnvifNotAuthorized(kOperationFailed);
      throw OnvifError(kOperationFailed);
    }
  }
  // A 401 has no fault to inspect here, so the status alone marks the refusal as a login failure.
  transportFailure(error, resp.status == 401);
}

OnvifConnection::OnvifConnection(OnvifLogin login, std::string deviceService)
    : login_(std::move(login)), device_(std::move(deviceService)) {}

Task<std::shared_ptr<OnvifConnection>> OnvifConnection::connect(OnvifLogin login) {
  // Must be worked out before login is moved into the connection on the next line. An unusable
  // address throws here, before anything is sent.
  std::string device = deviceServiceAddress(login.address);
  auto conn = std::make_shared<OnvifConnection>(std::move(login), device);
  OnvifLog::info(kClientLogger, "initializing ...");

  // The clock comes first because openRequest() below may fall back to a secured envelope, whose
  // token needs the offset. A failure here is not caught, so a camera that does not answer yields
  // no connection.
  co_await conn->measureClock();

  bool found = false;
  try {
    OnvifLog::debug(kDeviceLogger, "getServices");
    Json body = co_await conn->openRequest(device, deviceBody("GetServices", "IncludeCapability", "false"));
    for (const Json* s : U::list(U::required(body, "GetServicesResponse"), "Service")) {
      std::string nsText = textOf(*s, "Namespace");
      std::string xaddr = textOf(*s, "XAddr");
      // Any listed service counts as an answer, also one whose namespace is not kept below, so the
      // fallback runs only when the list is empty or the request fails.
      found = true;
      // The device service stays at the address formed from the caller's: the camera names the others.
      if (nsText == ns::kMedia) conn->media1_ = xaddr;
      else if (nsText == ns::kMedia2) conn->media2_ = xaddr;
      else if (nsText == ns::kImaging) conn->imaging_ = xaddr;
    }
  } catch (const OnvifError&) {
    // A list that broke off halfway is not relied on: the fallback then sets the media 1.0 and
    // imaging addresses anew.
    found = false;
  }
  if (!found) {
    // The older way to learn the addresses. It assigns only media 1.0 and imaging, and a part the
    // camera leaves out becomes nullopt, which later makes mediaAddress() throw for that version.
    Json caps = co_await conn->getCapabilities();
    auto xaddr = [&](std::string_view part) -> std::optional<std::string> {
      const Json* p = U::child(caps, part);
      return p ? nullableText(*p, "XAddr") : std::nullopt;
    };
    conn->media1_ = xaddr("Media");
    conn->imaging_ = xaddr("Imaging");
  }
  OnvifLog::info(kClientLogger, "initialization complete");
  co_return conn;
}

std::optional<MediaVersion> OnvifConnection::preferredMedia() const {
  if (media2_) return MediaVersion::v2;
  if (media1_) return MediaVersion::v1;
  return std::nullopt;
}

// The reference points into the connection, so it is valid only as long as the connection lives.
const std::string& OnvifConnection::mediaAddress(MediaVersion version) const {
  const auto& a = version == MediaVersion::v2 ? media2_ : media1_;
  if (!a) throw OnvifError(version == MediaVersion::v2 ? "No media service 2.0" : "No media service 1.0");
  return *a;
}

// Sends a plain envelope on purpose of order: the plain branch of request() never measures or
// retries, so the call from the secured branch cannot loop back into itself. The method is const
// because the offset is a mutable member.
Task<void> OnvifConnection::measureClock() const {
  OnvifLog::debug(kDeviceLogger, "getSystemDateAndTime");
  Json dt = co_await request(EnvelopeKind::plain, device_, deviceBody("GetSystemDateAndTime"));
  clockOffset_ = clockOffsetOf(dt);
}

Task<Json> OnvifConnection::request(EnvelopeKind kind, std::string address, XmlFragment body) const {
  if (kind == EnvelopeKind::plain) {
    std::string envelope = buildEnvelope(kind, body);
    SoapReply reply = co_await exchange(std::move(address), std::move(envelope));
    co_return std::move(reply.body);
  }
  // Kept aside because measureClock() overwrites the member, and the comparison below needs the
  // offset that the refused attempt started with.
  const auto offset = clockOffset_;
  std::exception_ptr refusal;
  try {
    co_return co_await securedExchange(kind, address, body);
  } catch (const OnvifNotAuthorized&) {
    // C++ does not allow co_await inside a catch handler, so the refusal is stored and the second
    // measurement happens after the handler has ended.
    refusal = std::current_exception();
  }
  // The camera's clock may have jumped (a reboot, NTP) since the offset was measured, which makes
  // every Created stale. Measure again; when it moved, the refusal may be the clock's: try once more.
  co_await measureClock();
  // A move from 0 s to 3 s rethrows the first refusal; a move from 0 s to 3,600 s sends the
  // request once more. A second refusal goes straight to the caller, so a wrong password costs at
  // most one extra attempt. If measuring the clock fails, that error replaces the refusal.
  if (std::chrono::abs(clockOffset_ - offset) < kClockTolerance) std::rethrow_exception(refusal);
  co_return co_await securedExchange(kind, std::move(address), std::move(body));
}

Task<Json> OnvifConnection::securedExchange(EnvelopeKind kind, std::string address, XmlFragment body) const {
  // The token is built per attempt from the current offset, so the retry in request() carries the
  // newly measured time and not the one that was refused.
  UsernameToken token = freshToken(login_.userName, login_.password, clockOffset_);
  std::string envelope = buildEnvelope(kind, body, &token);
  SoapReply reply = co_await exchange(std::move(address), std::move(envelope));
  co_return std::move(reply.body);
}

Task<Json> OnvifConnection::openRequest(std::string address, XmlFragment body) const {
  try {
    // Address and body are copied here, not moved, since the secured attempt below needs them
    // again. Errors other than a refused login pass through without a second attempt.
    co_return co_await request(EnvelopeKind::plain, address, body);
  } catch (const OnvifNotAuthorized&) {
  }
  // A camera that wants a login for this call too gets the security header.
  co_return co_await securedRequest(std::move(address), std::move(body));
}

Task<Json> OnvifConnection::getCapabilities() const {
  OnvifLog::debug(kDeviceLogger, "getCapabilities");
  Json body = co_await openRequest(device_, deviceBody("GetCapabilities", "Category", "All"));
  // The result is copied out of body, which ends with this coroutine; a reference would dangle.
  co_return U::required(U::required(body, "GetCapabilitiesResponse"), "Capabilities");
}

Task<DeviceInformation> OnvifConnection::getDeviceInformation() const {
  OnvifLog::debug(kDeviceLogger, "getDeviceInformation");
  Json body = co_await securedRequest(device_, deviceBody("GetDeviceInformation"));
  const Json& r = U::required(body, "GetDeviceInformationResponse");
  co_return DeviceInformation{nullableText(r, "Manufacturer"), nullableText(r, "Model"),
                              nullableText(r, "FirmwareVersion"), nullableText(r, "SerialNumber"),
                              nullableText(r, "HardwareId")};
}

Task<std::string> OnvifConnection::systemReboot() const {
  OnvifLog::debug(kDeviceLogger, "systemReboot");
  Json body = co_await securedRequest(device_, deviceBody("SystemReboot"));
  co_return textOf(U::required(body, "SystemRebootResponse"), "Message");
}

Task<DnsInformation> OnvifConnection::getDNS() const {
  OnvifLog::debug(kDeviceLogger, "getDNS");
  Json body = co_await securedRequest(device_, deviceBody("GetDNS"));
  const Json& info = U::required(U::required(body, "GetDNSResponse"), "DNSInformation");
  DnsInformation dns;
  dns.fromDHCP = U::nullableBoolMappedFromXml(U::child(info, "FromDHCP"));
  auto entries = [&](std::string_view key) {
    std::vector<DnsEntry> out;
    for (const Json* e : U::list(info, key)) out.push_back({nullableText(*e, "Type"), nullableText(*e, "IPv4Address")});
    return out;
  };
  dns.dnsManual = entries("DNSManual");
  dns.dnsFromDHCP = entries("DNSFromDHCP");
  co_return dns;
}

Task<std::vector<OnvifUser>> OnvifConnection::getUsers() const {
  OnvifLog::debug(kDeviceLogger, "getUsers");
  Json body = co_await securedRequest(device_, deviceBody("GetUsers"));
  std::vector<OnvifUser> users;
  // Name and level must be present, while the password is optional in the reply.
  for (const Json* u : U::list(U::required(body, "GetUsersResponse"), "User"))
    users.push_back({textOf(*u, "Username"), nullableText(*u, "Password"), textOf(*u, "UserLevel")});
  co_return users;
}

// The two versions lay out their replies differently: 1.0 puts the configurations directly under
// the profile, 2.0 groups them under Configurations with shorter names. Both branches fill the
// same struct and keep the camera's order, which callers rely on when they take the first profile.
// A missing token leaves an empty string, a missing configuration a null map.
Task<std::vector<MediaProfile>> OnvifConnection::getProfiles(MediaVersion version) const {
  OnvifLog::debug(kMediaLogger, "getProfiles");
  std::vector<MediaProfile> out;
  if (version == MediaVersion::v1) {
    XmlFragment query = XmlWriter().open("GetProfiles").attribute("xmlns", ns::kMedia).close().finish();
    Json body = co_await securedRequest(mediaAddress(version), std::move(query));
    for (const Json* p : U::list(U::required(body, "GetProfilesResponse"), "Profiles")) {
      MediaProfile profile;
      if (const Json* t = U::child(*p, "@token")) profile.token = t->get<std::string>();
      if (const Json* v = U::child(*p, "VideoSourceConfiguration")) profile.videoSourceConfiguration = *v;
      if (const Json* e = U::child(*p, "VideoEncoderConfiguration")) profile.videoEncoderConfiguration = *e;
      out.push_back(std::move(profile));
    }
  } else {
    // Version 2.0 returns the configurations of a profile only when a Type asks for them.
    XmlFragment query =
        XmlWriter().open("GetProfiles").attribute("xmlns", ns::kMedia2).element("Type", "All").close().finish();
    Json body = co_await securedRequest(mediaAddress(version), std::move(query));
    for (const Json* p : U::list(U::required(body, "GetProfilesResponse"), "Profiles")) {
      MediaProfile profile;
      if (const Json* t = U::child(*p, "@token")) profile.token = t->get<std::string>();
      if (const Json* c = U::child(*p, "Configurations")) {
        if (const Json* v = U::child(*c, "VideoSource")) profile.videoSourceConfiguration = *v;
        if (const Json* e = U::child(*c, "VideoEncoder")) profile.videoEncoderConfiguration = *e;
      }
      out.push_back(std::move(profile));
    }
  }
  co_return out;
}

Task<std::string> OnvifConnection::getStreamUri(MediaVersion version, std::string profileToken) const {
  OnvifLog::debug(kMediaLogger, "getStreamUri");
  if (version == MediaVersion::v1) {
    XmlWriter setup;
    // Stream and Transport belong to the schema namespace, StreamSetup to the operation's own. The
    // first close() ends Stream; of the two on the next line, one ends Transport and the other
    // StreamSetup.
    setup.open("StreamSetup").open("Stream").attribute("xmlns", ns::kSchema).text("RTP-Unicast").close();
    setup.open("Transport").attribute("xmlns", ns::kSchema).element("Protocol", "RTSP").close().close();
    XmlFragment body = mediaBody("GetStreamUri", ns::kMedia, setup.finish(), profileToken);
    Json reply = co_await securedRequest(mediaAddress(version), std::move(body));
    co_return textOf(U::required(U::required(reply, "GetStreamUriResponse"), "MediaUri"), "Uri");
  }
  // Version 2.0 takes a flat Protocol element in place of StreamSetup, and its reply holds Uri
  // directly, without the MediaUri level of 1.0.
  XmlFragment protocol = XmlWriter().element("Protocol", "RTSP").finish();
  XmlFragment body = mediaBody("GetStreamUri", ns::kMedia2, protocol, profileToken);
  Json reply = co_await securedRequest(mediaAddress(version), std::move(body));
  co_return textOf(U::required(reply, "GetStreamUriResponse"), "Uri");
}

Task<std::string> OnvifConnection::getSnapshotUri(MediaVersion version, std::string profileToken) const {
  OnvifLog::debug(kMediaLogger, "getSnapshotUri");
  bool v1 = version == MediaVersion::v1;
  XmlFragment body = mediaBody("GetSnapshotUri", v1 ? ns::kMedia : ns::kMedia2, {}, profileToken);
  Json reply = co_await securedRequest(mediaAddress(version), std::move(body));
  if (v1) co_return textOf(U::required(U::required(reply, "GetSnapshotUriResponse"), "MediaUri"), "Uri");
  co_return textOf(U::required(reply, "GetSnapshotUriResponse"), "Uri");
}

}  // namespace cvm::onvif
