/*
 * Answers SOAP requests from state held in memory and configured through the setters. handle()
 * takes the action name from the body's first element, checks the login, records the call, and
 * then either refuses it or lets body() build the inner XML, which envelope() wraps. SetUser and
 * SetImagingSettings write to the same maps that logins and later replies read, so a change shows
 * from the next request on. One mutex guards this state: public methods that touch it take the
 * lock, while body() and checkToken() expect handle() to hold it already. The mutex is not
 * recursive, so code running under it must not call the public methods.
 */
#include "support/fake_onvif.hpp"

#include "util/base64.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <pugixml.hpp>
#include <random>

#include <fmt/format.h>

#include "onvif/soap.hpp"

namespace cvm::test {
namespace {

constexpr const char* kSoapType = "application/soap+xml; charset=utf-8";

// Drops everything up to the first colon, so "tds:GetUsers" gives "GetUsers" and a name without a
// prefix comes back whole. The result points into the argument's characters and must not outlive
// them.
std::string_view localName(std::string_view n) {
  auto c = n.find(':');
  return c == std::string_view::npos ? n : n.substr(c + 1);
}

// Searches depth first in document order, testing a child before its descendants; the starting
// node itself is not tested. Prefixes are ignored because each client may choose its own. No match
// gives pugixml's null node, whose text reads as empty, which lets callers chain .text().get()
// without a check.
pugi::xml_node findLocal(pugi::xml_node node, std::string_view name) {
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (localName(child.name()) == name) return child;
    if (auto found = findLocal(child, name)) return found;
  }
  return {};
}


// Reads whole seconds with strptime and the optional fraction by hand, since strptime has no field
// for fractions. Text that does not start with a full date and time gives nullopt.
std::optional<std::chrono::system_clock::time_point> parseCreated(const std::string& t) {
  std::tm tm{};
  int frac = 0;
  const char* end = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the time zone of the machine
  // running the tests.
  auto tp = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (*end == '.') {
    ++end;
    // Scales the fraction to microseconds. ".25" gives frac 25 with digits 2, and four more
    // multiplications by ten make 250000. Digits after the sixth are stepped over without being
    // added, so ".1234567" gives 123456 and frac cannot overflow.
    int digits = 0;
    while (*end >= '0' && *end <= '9') {
      if (digits < 6) frac = frac * 10 + (*end - '0'), ++digits;
      ++end;
    }
    while (digits++ < 6) frac *= 10;
  }
  return tp + std::chrono::microseconds(frac);
}

// Declares the prefixes that the reply builders use, so markup with a new prefix needs its
// declaration added here. The body is inserted as it stands, without escaping, because it is
// already XML.
std::string envelope(const std::string& body) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="{}" xmlns:tds="{}" xmlns:tt="{}" )"
      R"(xmlns:trt="{}" xmlns:tr2="{}" xmlns:timg="{}" xmlns:ter="http://www.onvif.org/ver10/error">)"
      R"(<s:Body>{}</s:Body></s:Envelope>)",
      onvif::ns::kSoap, onvif::ns::kDevice, onvif::ns::kSchema, onvif::ns::kMedia, onvif::ns::kMedia2,
      onvif::ns::kImaging, body);
}

// The outer code is s:Sender whatever the HTTP status, so a client can tell one fault from another
// only by the subcode and the reason. Both are inserted unescaped.
std::string faultBody(const std::string& subcode, const std::string& reason) {
  return fmt::format(R"(<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>{}</s:Value></s:Subcode>)"
                     R"(</s:Code><s:Reason><s:Text xml:lang="en">{}</s:Text></s:Reason></s:Fault>)",
                     subcode, reason);
}

}  // namespace

// Draws random addresses and tries to bind port 80 on each, giving up after 200 failures. The
// second number falls in 10 to 209, the third in 0 to 249 and the last in 2 to 251. The probe
// socket is closed before returning, so the address was free when tested but is not reserved.
// Where the process may not bind port 80 at all, each try fails and the function throws.
std::string freeLoopbackAddress() {
  std::random_device rd;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::string address = fmt::format("127.{}.{}.{}", 10 + rd() % 200, rd() % 250, 2 + rd() % 250);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // Binding is enough to learn whether the port is taken; the socket never listens.
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
    if (rc == 0) return address;
  }
  throw std::runtime_error("No free loopback address for port 80");
}

FakeOnvif::FakeOnvif(FakeCamera& camera, std::string hostPort) : hostPort_(std::move(hostPort)) {
  // The handler holds a plain this pointer, so this object must live as long as the camera can
  // still call the route. The request path arrives without its leading slash, which is put back
  // here to match the form kept in OnvifCall.
  camera.route("/onvif/", [this](const Request& r) -> Task<Reply> { co_return handle(r.path.empty() ? "/" : "/" + r.path, r.body); });
}

// Adds the user or replaces both password and level of an existing one. checkToken() reads the
// same map, so the next request is judged by the new password.
void FakeOnvif::setUser(const std::string& name, const std::string& password, const std::string& level) {
  std::lock_guard l(mutex_);
  users_[name] = {password, level};
}
void FakeOnvif::setDiscoveryNeedsLogin(bool on) {
  std::lock_guard l(mutex_);
  discoveryNeedsLogin_ = on;
}
void FakeOnvif::setClockSkew(std::chrono::seconds skew) { std::lock_guard l(mutex_); skew_ = skew; }
void FakeOnvif::setFaultOnGetServices(bool on) { std::lock_guard l(mutex_); faultOnGetServices_ = on; }
void FakeOnvif::setTwoInterfaces(bool on) { std::lock_guard l(mutex_); twoInterfaces_ = on; }
// Names add up over calls, and no method takes one out again.
void FakeOnvif::omit(const std::string& name) { std::lock_guard l(mutex_); omitted_.insert(name); }
void FakeOnvif::setRebootNeeded(bool on) { std::lock_guard l(mutex_); rebootNeeded_ = on; }
void FakeOnvif::setDhcp(bool on) { std::lock_guard l(mutex_); dhcp_ = on; }
void FakeOnvif::setMedia2(bool on) { std::lock_guard l(mutex_); media2_ = on; }
void FakeOnvif::setProfiles(std::vector<FakeProfile> p) { std::lock_guard l(mutex_); profiles_ = std::move(p); }
void FakeOnvif::setUploadUri(std::string uri) { std::lock_guard l(mutex_); uploadUri_ = std::move(uri); }
void FakeOnvif::setUploadDelay(std::string d) { std::lock_guard l(mutex_); uploadDelay_ = std::move(d); }
// A second call for the same action replaces the status. The fault is applied after the login
// check, so a request without a valid login still gets the 400.
void FakeOnvif::setFault(const std::string& action, unsigned status) { std::lock_guard l(mutex_); faults_[action] = status; }
void FakeOnvif::setDeviceInformation(std::string model, std::string hardwareId) {
  std::lock_guard l(mutex_);
  model_ = std::move(model);
  hardwareId_ = std::move(hardwareId);
}
void FakeOnvif::setHwAddress(std::string mac) { std::lock_guard l(mutex_); hwAddress_ = std::move(mac); }

// Returns a copy made under the lock, so a test can go through it while the server thread records
// further calls.
std::vector<OnvifCall> FakeOnvif::calls() const { std::lock_guard l(mutex_); return calls_; }
std::vector<std::string> FakeOnvif::actions() const {
  std::lock_guard l(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.action);
  return out;
}
// Searches from the newest call backwards, so repeated actions give the latest one; nullopt means
// the action has not been recorded since the last clearCalls().
std::optional<OnvifCall> FakeOnvif::lastCall(const std::string& action) const {
  std::lock_guard l(mutex_);
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (it->action == action) return *it;
  return std::nullopt;
}
void FakeOnvif::clearCalls() { std::lock_guard l(mutex_); calls_.clear(); }
std::map<std::string, FakeOnvifUser> FakeOnvif::users() const { std::lock_guard l(mutex_); return users_; }
std::map<std::string, double> FakeOnvif::imaging() const { std::lock_guard l(mutex_); return imaging_; }

// Recomputes the digest from the stored password and compares it with the one sent, then checks
// the age of Created. Text that does not parse, a missing token and an unknown user all count as
// not logged in. The caller must hold mutex_.
bool FakeOnvif::checkToken(const std::string& text) const {
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size())) return false;
  auto token = findLocal(doc, "UsernameToken");
  if (!token) return false;
  // A missing child reads as an empty string here, and the checks below work on that.
  std::string user = findLocal(token, "Username").text().get();
  std::string digest = findLocal(token, "Password").text().get();
  std::string nonce;
  // Badly encoded nonces end as a failed login instead of an exception leaving the request
  // handler.
  try {
    nonce = base64Decode(findLocal(token, "Nonce").text().get());
  } catch (const std::invalid_argument&) {
    return false;
  }
  std::string created = findLocal(token, "Created").text().get();
  auto it = users_.find(user);
  if (it == users_.end()) return false;
  // The digest covers Created exactly as the client wrote it, so the received text is hashed and
  // not a time that has been parsed and formatted again.
  if (onvif::passwordDigest(nonce, created, it->second.password) != digest) return false;
  auto when = parseCreated(created);
  if (!when) return false;
  // Uses the same shifted clock that GetSystemDateAndTime reports. With a skew of 3600 seconds, a
  // client that stamps Created from an unshifted clock is an hour off and refused, while one that
  // first asks for the camera's time passes.
  auto cameraNow = std::chrono::system_clock::now() + skew_;
  // Subtracts the earlier from the later time, so a Created in the future is held to the same
  // limit as one in the past. A gap of exactly two minutes still passes.
  auto gap = *when > cameraNow ? *when - cameraNow : cameraNow - *when;
  return gap <= std::chrono::minutes(2);
}

// The order of steps matters: the call is recorded before anything can refuse it, the login is
// judged before a configured fault, and body() runs last, so a refused request changes no users or
// imaging values.
Reply FakeOnvif::handle(const std::string& path, const std::string& text) {
  std::lock_guard l(mutex_);
  pugi::xml_document doc;
  // Stays empty when the text is not XML or the Body holds no element. An empty action is not
  // open, so it needs a login like the others and then ends as an unknown action in body().
  std::string action;
  if (doc.load_buffer(text.data(), text.size())) {
    // By default pugixml drops text made only of white space, so in an indented request the first
    // child of Body is still the action element.
    if (auto b = findLocal(doc, "Body"))
      if (auto first = b.first_child(); first.type() == pugi::node_element) action = std::string(localName(first.name()));
  }
  static const std::set<std::string> open{"GetSystemDateAndTime", "GetServices", "GetCapabilities"};
  // Checked for open actions too, because the recorded call tells whether a valid login came along
  // even where none was needed.
  bool authenticated = checkToken(text);
  calls_.push_back({path, action, text, authenticated});
  // The date and time stay open even when discovery needs a login, since a client must learn the
  // camera's clock before it can write a Created that passes.
  const bool isOpen = action == "GetSystemDateAndTime" || (open.contains(action) && !discoveryNeedsLogin_);
  if (!isOpen && !authenticated)
    return Reply::bytes(400, envelope(faultBody("ter:NotAuthorized", "Sender not authorized")), kSoapType);
  // Returning here skips body(), so a SetUser or SetImagingSettings with a configured fault leaves
  // the stored state as it was.
  if (auto f = faults_.find(action); f != faults_.end())
    return Reply::bytes(f->second, envelope(faultBody("ter:ActionNotSupported", "Refused by the fake camera")),
                        kSoapType);
  unsigned status = 200;
  // Runs in a statement of its own because body() may change status, and C++ does not fix the
  // order in which the arguments of one call are evaluated.
  std::string reply = body(action, path, text, status);
  return Reply::bytes(status, envelope(reply), kSoapType);
}

// Returns the content of the SOAP Body for one action, without the envelope. The status is written
// only along with a fault and otherwise keeps the caller's 200. The path matters just where
// services share an action name or need their own prefix. The caller must hold mutex_, as this
// reads and changes the shared state.
std::string FakeOnvif::body(const std::string& action, const std::string& path, const std::string& text,
                            unsigned& status) {
  // Builds one element, or nothing when its local name has been omitted: omit("HwAddress") removes
  // "tt:HwAddress". Only elements made through this helper or tested with omitted() can be left
  // out; those written straight into the strings, such as tt:MTU, stay. The value may itself be
  // markup and is not escaped.
  auto el = [&](const std::string& name, const std::string& value) {
    return omitted(std::string(localName(name))) ? std::string() : fmt::format("<{0}>{1}</{0}>", name, value);
  };
  auto addr = [&](const char* service) { return "http://" + hostPort_ + "/onvif/" + service; };
  // Parsed again for the request's parameters. The result needs no check when called from
  // handle(), since text that does not parse has no action and no valid login and is refused
  // before this point.
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size());

  if (action == "GetSystemDateAndTime") {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + skew_);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from zero, so 125 and 0 are sent as 2025 and 1.
    return fmt::format(
        "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
        "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
        "<tt:UTCDateTime><tt:Time><tt:Hour>{}</tt:Hour><tt:Minute>{}</tt:Minute><tt:Second>{}</tt:Second></tt:Time>"
        "<tt:Date><tt:Year>{}</tt:Year><tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date></tt:UTCDateTime>"
        "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
        tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  if (action == "GetServices") {
    // GetCapabilities is not affected by this switch, so a client can still find the services
    // through it.
    if (faultOnGetServices_) {
      status = 500;
      return faultBody("ter:ActionNotSupported", "GetServices is not supported");
    }
    auto service = [&](const char* ns, const std::string& x, int major) {
      return fmt::format("<tds:Service><tds:Namespace>{}</tds:Namespace><tds:XAddr>{}</tds:XAddr><tds:Version>"
                         "<tt:Major>{}</tt:Major><tt:Minor>0</tt:Minor></tds:Version></tds:Service>",
                         ns, x, major);
    };
    std::string out = service(onvif::ns::kDevice, addr("device_service"), 1) +
                      service(onvif::ns::kMedia, addr("media_service"), 1) +
                      service(onvif::ns::kImaging, addr("imaging_service"), 2);
    // The switch decides only whether Media2 is announced. Requests to a path containing "media2"
    // are answered in either case.
    if (media2_) out += service(onvif::ns::kMedia2, addr("media2_service"), 2);
    return "<tds:GetServicesResponse>" + out + "</tds:GetServicesResponse>";
  }
  if (action == "GetCapabilities") {
    std::string device = omitted("Device") ? ""
        : "<tt:Device><tt:XAddr>" + addr("device_service") +
              "</tt:XAddr><tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:FirmwareUpgrade>true"
              "</tt:FirmwareUpgrade></tt:System></tt:Device>";
    // Lists no Media2 address, whatever the switch says; a client finds that service through
    // GetServices alone.
    return "<tds:GetCapabilitiesResponse><tds:Capabilities>" + device + "<tt:Imaging><tt:XAddr>" +
           addr("imaging_service") + "</tt:XAddr></tt:Imaging><tt:Media><tt:XAddr>" + addr("media_service") +
           "</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>";
  }
  if (action == "GetDeviceInformation")
    return "<tds:GetDeviceInformationResponse>" + el("tds:Manufacturer", "Fakecam") + el("tds:Model", model_) +
           el("tds:FirmwareVersion", "1.2.3") + el("tds:SerialNumber", "SN0001") + el("tds:HardwareId", hardwareId_) +
           "</tds:GetDeviceInformationResponse>";
  if (action == "GetNetworkInterfaces") {
    // Sends the manual and the DHCP address together, whether or not DHCP is on. Only the tt:DHCP
    // flag changes, so a client has to read it to know which address applies.
    auto one = [&](const std::string& token, const std::string& ip) {
      return "<tds:NetworkInterfaces token=\"" + token + "\"><tt:Enabled>true</tt:Enabled><tt:Info><tt:Name>" + token +
             "</tt:Name>" + el("tt:HwAddress", hwAddress_) + "<tt:MTU>1500</tt:MTU></tt:Info><tt:IPv4>"
             "<tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual><tt:Address>" + ip +
             "</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual>" +
             el("tt:FromDHCP", "<tt:Address>192.168.7.9</tt:Address><tt:PrefixLength>16</tt:PrefixLength>") +
             el("tt:DHCP", dhcp_ ? "true" : "false") + "</tt:Config></tt:IPv4></tds:NetworkInterfaces>";
    };
    // The first interface carries the address the camera is reached at, as on a real camera.
    std::string host = hostPort_.starts_with("[") ? hostPort_.substr(1, hostPort_.find(']') - 1)
                                                  : hostPort_.substr(0, hostPort_.find(':'));
    // host is hostPort_ without the port: "cam:8080" gives "cam", a name without a colon stays
    // whole, and an IPv6 address loses its brackets.
    std::string out = one("eth0", host);
    if (twoInterfaces_) out += one("eth1", "192.168.2.20");
    return "<tds:GetNetworkInterfacesResponse>" + out + "</tds:GetNetworkInterfacesResponse>";
  }
  if (action == "SetNetworkInterfaces")
    return "<tds:SetNetworkInterfacesResponse>" + el("tds:RebootNeeded", rebootNeeded_ ? "true" : "false") +
           "</tds:SetNetworkInterfacesResponse>";
  if (action == "GetNetworkDefaultGateway")
    return "<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway>" + el("tt:IPv4Address", "192.168.1.1") +
           "</tds:NetworkGateway></tds:GetNetworkDefaultGatewayResponse>";
  // As with the interfaces, both the DHCP and the manual server are sent, and the FromDHCP flag
  // tells which one counts.
  if (action == "GetDNS")
    return "<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>" + std::string(dhcp_ ? "true" : "false") +
           "</tt:FromDHCP>" +
           el("tt:DNSFromDHCP", "<tt:Type>IPv4</tt:Type><tt:IPv4Address>192.168.7.1</tt:IPv4Address>") +
           el("tt:DNSManual", "<tt:Type>IPv4</tt:Type><tt:IPv4Address>8.8.4.4</tt:IPv4Address>") +
           "</tds:DNSInformation></tds:GetDNSResponse>";
  // Acknowledges these actions with an empty response. Only imaging settings are stored; gateway,
  // DNS and encoder settings are accepted without effect, so the matching Get replies stay the
  // same. Tests can see what was sent through the recorded calls.
  if (action == "SetNetworkDefaultGateway" || action == "SetDNS" || action == "SetSystemFactoryDefault" ||
      action == "SetImagingSettings" || action == "SetVideoEncoderConfiguration") {
    // Merges the sent values into imaging_: settings not mentioned keep their value, and a new
    // name becomes a new entry that GetImagingSettings then returns. Text that is not a number is
    // stored as 0.
    if (action == "SetImagingSettings")
      if (auto s = findLocal(doc, "ImagingSettings"))
        for (auto c : s.children())
          if (c.type() == pugi::node_element) imaging_[std::string(localName(c.name()))] = c.text().as_double();
    // The response element takes the prefix of the service addressed, so a path with "imaging"
    // gives timg, one with "media" gives trt, and the rest give tds.
    std::string prefix = path.find("imaging") != std::string::npos ? "timg" : path.find("media") != std::string::npos ? "trt" : "tds";
    return "<" + prefix + ":" + action + "Response/>";
  }
  if (action == "SystemReboot")
    return "<tds:SystemRebootResponse><tds:Message>Rebooting in 30 seconds</tds:Message></tds:SystemRebootResponse>";
  if (action == "GetUsers") {
    std::string out;
    for (const auto& [name, u] : users_)
      out += "<tds:User><tt:Username>" + name + "</tt:Username><tt:UserLevel>" + u.level + "</tt:UserLevel></tds:User>";
    return "<tds:GetUsersResponse>" + out + "</tds:GetUsersResponse>";
  }
  if (action == "SetUser") {
    // Names are compared whole, so the Username and UsernameToken in the header are not mistaken
    // for a User. Entries are applied one by one: when a later name is unknown, the users before
    // it keep their new values although the reply is a fault.
    for (auto user = findLocal(doc, "User"); user; user = user.next_sibling()) {
      std::string name = findLocal(user, "Username").text().get();
      auto it = users_.find(name);
      if (it == users_.end()) {
        status = 400;
        return faultBody("ter:UsernameMissing", "No such user");
      }
      // Both fields are overwritten from the request, so an element left out leaves an empty
      // string. A client that changes its own password must sign its next request with the new
      // one.
      it->second.password = findLocal(user, "Password").text().get();
      it->second.level = findLocal(user, "UserLevel").text().get();
    }
    return "<tds:SetUserResponse/>";
  }
  // Without a configured address the upload goes to this camera's own host. UploadDelay appears
  // only once a delay has been set.
  if (action == "StartFirmwareUpgrade")
    return "<tds:StartFirmwareUpgradeResponse>" + el("tds:UploadUri", uploadUri_.value_or("http://" + hostPort_ + "/firmware/upload")) +
           (uploadDelay_ ? el("tds:UploadDelay", *uploadDelay_) : "") + el("tds:ExpectedDownTime", "PT2M") +
           "</tds:StartFirmwareUpgradeResponse>";

  // Media.
  auto encoder = [&](const std::string& tag) {
    // The same configuration is written under two element names, inside a profile and as a reply
    // of its own, hence the tag parameter. Every profile with an encoder shares the token vec_1.
    return "<" + tag + " token=\"vec_1\"><tt:Name>Main stream</tt:Name><tt:UseCount>1</tt:UseCount>"
           "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>"
           "</tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit>"
           "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>" +
           el("tt:H264", "<tt:GovLength>32</tt:GovLength><tt:H264Profile>High</tt:H264Profile>") +
           "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>239.0.0.1</tt:IPv4Address></tt:Address>"
           "<tt:Port>5000</tt:Port><tt:TTL>2</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
           "<tt:SessionTimeout>PT60S</tt:SessionTimeout></" + tag + ">";
  };
  auto profile1 = [&](const FakeProfile& p, const std::string& tag) {
    std::string out = "<" + tag + " token=\"" + p.token + "\" fixed=\"true\"><tt:Name>" + p.token + "</tt:Name>";
    // A profile without a source token has no source configuration at all, rather than one with an
    // empty token.
    if (p.sourceToken)
      out += "<tt:VideoSourceConfiguration token=\"vsc_1\"><tt:Name>vsc</tt:Name><tt:UseCount>1</tt:UseCount>"
             "<tt:SourceToken>" + *p.sourceToken + "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"1920\" "
             "height=\"1080\"/></tt:VideoSourceConfiguration>";
    if (p.encoder) out += encoder("tt:VideoEncoderConfiguration");
    return out + "</" + tag + ">";
  };
  // Must come before the general GetProfiles test below, which would otherwise answer Media2
  // requests in the older format. This reply gives just token and name, with no configurations.
  if (action == "GetProfiles" && path.find("media2") != std::string::npos) {
    std::string out;
    for (const auto& p : profiles_)
      out += "<tr2:Profiles token=\"" + p.token + "\"><tr2:Name>" + p.token + "</tr2:Name></tr2:Profiles>";
    return "<tr2:GetProfilesResponse>" + out + "</tr2:GetProfilesResponse>";
  }
  if (action == "GetProfiles") {
    std::string out;
    for (const auto& p : profiles_) out += profile1(p, "trt:Profiles");
    return "<trt:GetProfilesResponse>" + out + "</trt:GetProfilesResponse>";
  }
  if (action == "GetProfile") {
    std::string token = findLocal(doc, "ProfileToken").text().get();
    for (const auto& p : profiles_)
      if (p.token == token) return "<trt:GetProfileResponse>" + profile1(p, "trt:Profile") + "</trt:GetProfileResponse>";
    status = 400;
    return faultBody("ter:NoProfile", "No such profile");
  }
  if (action == "GetVideoEncoderConfiguration")
    return "<trt:GetVideoEncoderConfigurationResponse>" + encoder("trt:Configuration") +
           "</trt:GetVideoEncoderConfigurationResponse>";
  // The token is copied into the address without being looked up, so an unknown profile gets an
  // address too, unlike in GetProfile. For "profile_1" the stream path is "/stream/profile_1" and
  // the snapshot path "/snapshot/profile_1.jpg".
  if (action == "GetStreamUri" || action == "GetSnapshotUri") {
    std::string token = findLocal(doc, "ProfileToken").text().get();
    std::string uri = action == "GetStreamUri" ? "rtsp://" + hostPort_ + "/stream/" + token
                                               : "http://" + hostPort_ + "/snapshot/" + token + ".jpg";
    // Media2 puts the Uri directly into the response, while the older service nests it in a
    // MediaUri with its lifetime.
    if (path.find("media2") != std::string::npos)
      return "<tr2:" + action + "Response><tr2:Uri>" + uri + "</tr2:Uri></tr2:" + action + "Response>";
    return "<trt:" + action + "Response><trt:MediaUri><tt:Uri>" + uri +
           "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:Timeout>PT0S</tt:Timeout>"
           "</trt:MediaUri></trt:" + action + "Response>";
  }
  // Fixed options, the same for every profile or configuration asked about. The resolution,
  // GovLength, frame rate, interval and quality that encoder() reports lie within them.
  if (action == "GetVideoEncoderConfigurationOptions") {
    auto range = [](const char* n, int lo, int hi) {
      return fmt::format("<tt:{0}><tt:Min>{1}</tt:Min><tt:Max>{2}</tt:Max></tt:{0}>", n, lo, hi);
    };
    auto res = [](int w, int h) {
      return fmt::format("<tt:ResolutionsAvailable><tt:Width>{}</tt:Width><tt:Height>{}</tt:Height></tt:ResolutionsAvailable>", w, h);
    };
    std::string h264 = "<tt:H264>" + res(1920, 1080) + res(1280, 720) + range("GovLengthRange", 1, 300) +
                       range("FrameRateRange", 1, 30) + range("EncodingIntervalRange", 1, 1) +
                       "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported></tt:H264>";
    std::string jpeg = el("tt:JPEG", res(640, 480) + range("FrameRateRange", 1, 15) + range("EncodingIntervalRange", 1, 2));
    return "<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options>" + range("QualityRange", 0, 10) + jpeg +
           h264 + "</trt:Options></trt:GetVideoEncoderConfigurationOptionsResponse>";
  }

  // Imaging.
  if (action == "GetImagingSettings") {
    std::string out;
    // The keys serve directly as element names and come out in alphabetical order.
    for (const auto& [k, v] : imaging_) out += el("tt:" + k, onvif::formatDecimal(v));
    return "<timg:GetImagingSettingsResponse><timg:ImagingSettings>" + out +
           "</timg:ImagingSettings></timg:GetImagingSettingsResponse>";
  }
  if (action == "GetOptions") {
    std::string out;
    // Works from a fixed list and not from imaging_, so a setting added by SetImagingSettings gets
    // no range here. The range is only reported; values outside it are stored all the same.
    for (const char* k : {"Brightness", "ColorSaturation", "Contrast", "Sharpness"})
      out += el(std::string("tt:") + k, "<tt:Min>0</tt:Min><tt:Max>100</tt:Max>");
    return "<timg:GetOptionsResponse><timg:ImagingOptions>" + out + "</timg:ImagingOptions></timg:GetOptionsResponse>";
  }
  status = 400;
  return faultBody("ter:ActionNotSupported", "Unknown action " + action);
}

}  // namespace cvm::test
