// Reading one camera by its address: the typed single camera with the scheme race, the address with
// a chosen protocol, a stored camera read again, and the plain identity read of a path address.
#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "discovery/device_discovery.hpp"
#include "onvif/onvif_configuration.hpp"
#include "platform/network_info.hpp"
#include "util/text_codec.hpp"
#include "util/time_limits.hpp"

namespace cvm {
namespace {

// Turns an address and a login into a camera's identity reply. A typed camera first goes through
// the scheme race, whose settings decide the identity URL; the list variant builds that URL from
// the caller's protocol and ports instead. Both then meet in cameraDetail, which reads the
// identity through getCameraManualDetails, saves the connection settings for a known camera and
// falls back to ONVIF when the read fails for a reason other than a refused login. getCameraInfo
// starts from a stored record, and getRtspStreamurl from the fallback login.
constexpr std::string_view kFetchFailed = "Failed to fetch data: ";
constexpr auto kReadLimit = std::chrono::seconds(20);
// Counted for the whole race, not per read, and shorter than kReadLimit.
constexpr auto kRaceLimit = std::chrono::seconds(10);

Reply somethingWentWrong() { return Reply::json(Json{{"status", false}, {"error", "Something went wrong"}}, 500); }

// One GET within 20 seconds; a refused status is the code alone.
Task<FetchResult> manualFetch(CameraLogin login, std::string url) {
  // A placeholder declared outside the try so that the result can be used after it: either the
  // awaited read replaces it or the catch returns.
  FetchResult r = FetchResult::failure("");
  try {
    auto exchange = kapi::fetchGet(std::move(login), std::move(url));
    const std::string message = "The camera did not answer within 20 seconds";
    r = co_await withTimeLimit(std::move(exchange), kReadLimit, message);
  } catch (const TimedOut& e) {
    // Only the time limit becomes a result here; another exception passes to the caller.
    co_return FetchResult::failure(std::string("Error: ") + e.what(), FailureKind::timedOut);
  }
  // "Failed to fetch data: 401" becomes "401", the exact text cameraDetail compares with. The
  // failure kind is kept, and an error without the prefix passes unchanged.
  if (r.isError() && r.error().starts_with(kFetchFailed))
    co_return FetchResult(Failure{r.kind(), r.error().substr(kFetchFailed.size())});
  co_return r;
}

// Accepts one to nine ASCII digits and nothing else, so a sign, a space or an empty text gives
// none. The length bound keeps stoi from overflowing: 999999999 still fits a 32-bit int.
std::optional<int> number(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 9 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(*text);
}

// An absent key gives none, which stays distinct from a key present with an empty value.
std::optional<std::string> valueOf(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
}

Task<std::map<std::string, std::string>> fetchHttpMethodDetail(std::string url, std::string userName, std::string password) {
  static const std::set<std::string> keys{"Network.Https.Enabled", "Network.Https.Port", "Network.Http.Enabled",
                                          "Network.Http.Port"};
  CameraLogin login{userName, password};
  FetchResult r = co_await manualFetch(std::move(login), url);
  std::map<std::string, std::string> out;
  // A failed read and a reply without any of the four keys both end as an empty map, which the
  // race takes as "brought nothing".
  if (r.isError()) co_return out;
  for (auto& [k, v] : CommonUtils::parseStrictPairs(r.value()))
    if (keys.contains(k)) out[k] = v;
  co_return out;
}

// The scheme race: HTTPS starts alone; plain HTTP (which carries the login in the clear) starts when
// HTTPS has brought nothing or has not answered within its head start, so that a camera whose HTTPS
// port drops packets is still read over HTTP within the race's limit.
constexpr auto kHttpsHeadStart = std::chrono::seconds(3);

// Shared between schemeRace and its detached reads, since a cancelled read may still be unwinding
// after schemeRace has returned.
struct SchemeRace {
  explicit SchemeRace(asio::any_io_executor ex) : finished(ex) {}
  asio::steady_timer finished;  // cancelled whenever a read finishes
  // Three states each: unset while the read has not finished (or not started), an empty map when
  // it finished with nothing, a filled map when the camera answered.
  std::optional<std::map<std::string, std::string>> secure, plain;
  // The reads, cancelled together once the race is decided (or given up): a loser's socket closes then.
  asio::cancellation_signal cancelSecure, cancelPlain;
};

// Cancels the race's reads when the race ends, however it ends.
struct EndOfRace {
  std::shared_ptr<SchemeRace> race;
  ~EndOfRace() {
    // Emitting to a slot without a handler does nothing, so a race decided before plain HTTP
    // started needs no check here.
    race->cancelSecure.emit(asio::cancellation_type::terminal);
    race->cancelPlain.emit(asio::cancellation_type::terminal);
  }
};

// Nobody awaits the read: its outcome comes back only through SchemeRace. An exception is dropped
// by asio::detached and leaves the read's field unset, so the race goes on as if that read were
// still silent.
void startRead(asio::any_io_executor ex, asio::cancellation_signal& cancel, Task<void> read) {
  asio::co_spawn(ex, std::move(read), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
}

// Owns what it uses (the race keeps the signals its slot is bound to).
Task<void> raceRead(std::shared_ptr<SchemeRace> race, bool https, std::string url, std::string userName,
                    std::string password) {
  auto settings = co_await fetchHttpMethodDetail(std::move(url), std::move(userName), std::move(password));
  (https ? race->secure : race->plain) = std::move(settings);
  // Comes after the store, so that the woken loop finds the result. If the loop is not waiting at
  // this moment nothing is lost, because it looks at both fields before each wait.
  race->finished.cancel();
}

// Each round looks at the results first, then starts plain HTTP if it is due, then checks the
// limit, and only then sleeps. An empty map means that neither scheme gave any settings.
Task<std::map<std::string, std::string>> schemeRace(std::string host, std::string userName, std::string password) {
  const std::string path = "/kAPI/element.cgi?action=read&group=Network.Https&group=Network.Http";
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<SchemeRace>(ex);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Both deadlines count from the same start: with the unscaled 3 and 10 seconds, a silent HTTPS
  // leaves plain HTTP about 7 seconds.
  const auto headStartEnds = start + scaledLimit(kHttpsHeadStart), limit = start + scaledLimit(kRaceLimit);
  // Stands before the first read starts, so each later way out, an exception included, cancels
  // what is still running.
  EndOfRace end{race};
  startRead(ex, race->cancelSecure, raceRead(race, true, "https://" + host + path, userName, password));
  bool plainStarted = false;
  for (;;) {
    // An HTTPS answer is preferred whenever both are there.
    if (race->secure && !race->secure->empty()) co_return *race->secure;
    // A plain answer ends the race at once, even while HTTPS is still pending.
    if (race->plain && !race->plain->empty()) co_return *race->plain;
    if (race->secure && race->plain) co_return std::map<std::string, std::string>{};
    // If HTTPS fails after 0.2 seconds, plain HTTP starts then; if it stays silent, at 3 seconds.
    // plainStarted keeps later rounds from starting a second read.
    if (!plainStarted && (race->secure || Clock::now() >= headStartEnds)) {
      plainStarted = true;
      startRead(ex, race->cancelPlain, raceRead(race, false, "http://" + host + path, userName, password));
      continue;
    }
    // Checked after the results, so an answer stored just before the limit still counts.
    if (Clock::now() >= limit) co_return std::map<std::string, std::string>{};
    // Until plain HTTP runs, the sleep must end with the head start, or a silent HTTPS would hold
    // it back to the race limit.
    race->finished.expires_at(plainStarted ? limit : std::min(limit, headStartEnds));
    boost::system::error_code ec;
    // Expiry and cancel() both just lead to another round, so ec is not looked at. Without the
    // redirect, the cancel() of a finished read would throw out of the race.
    co_await race->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<Reply> cameraDetail(std::string url, std::string ip, std::string userName, std::string password,
                         std::optional<int> choice, std::optional<int> httpsPort, std::optional<int> httpPort) {
  // The password stands before the user name here, the reverse of this function's own order; all
  // are strings, so a swap would compile.
  Result<Json> j = co_await DeviceDiscovery::getCameraManualDetails(url, ip, password, userName);
  if (j.isSuccess()) {
    const Json& i = j.value();
    // A missing or non-text field throws, and the callers turn that into the 500 "Something went
    // wrong"; such a reply does not go on to ONVIF.
    auto text = [&i](const char* key) {
      if (!i.contains(key) || !i[key].is_string()) throw std::invalid_argument(std::string("Missing ") + key);
      return i[key].get<std::string>();
    };
    const std::string mac = text("mac");
    // The protocol and ports are saved only when a record exists for this MAC;
    // getCameraManualDetails has already tried to store the login by now.
    if (co_await PreferenceHelper::getCameraAuthorization(mac)) {
      CameraSettingUpdate u;
      u.httpHttps = choice;
      u.httpsPort = httpsPort;
      u.httpPort = httpPort;
      co_await PreferenceHelper::saveCameraSetting(mac, u);
    }
    Camera c;
    c.name = text("name");
    c.productCode = text("productCode");
    c.model = text("model");
    c.firmwareVersion = text("firmwareVersion");
    c.mac = mac;
    c.hostName = ip;
    // Empty when no local interface shares the address's first three parts; the camera is still
    // reported.
    c.interfaceIP = DeviceDiscovery::findNICForIp(ip);
    // Only the text "0" means unconfigured; a reply without the field counts as "Normal".
    c.camera_status = i.value("ConfigurationStatus", "") == "0" ? "UnConfigured" : "Normal";
    co_return Reply::json(Json{{"status", true}, {"cameras", Json::array({c.toJson()})}});
  }
  // A refused login is reported as it is, without an ONVIF attempt. Other failures, a timeout or
  // an unreadable reply among them, continue below.
  if (j.error() == "401") co_return Reply::json(Json{{"status", false}, {"cameras", Json::array()}, {"error", "401"}});
  const std::optional<std::string> noGroup;
  co_return co_await OnvifConfiguration::getOnvifDeviceDetail(ip, userName, password, noGroup);
}

}  // namespace

Task<Result<Json>> DeviceDiscovery::getCameraManualDetails(std::string url, std::string ip, std::string password,
                                                           std::string userName) {
  // This and the fetch stand outside the try, so what they throw reaches the caller instead of
  // becoming "Invalid data format".
  url = kapi::cameraUrl(url);
  CameraLogin login{userName, password};
  FetchResult r = co_await manualFetch(std::move(login), url);
  // The fault is handed on unchanged, because cameraDetail looks for the bare "401" in it.
  if (r.isError()) co_return Result<Json>(r.fault());
  try {
    Json map = Json::object();
    // Camera keys on the left, reply keys on the right. Pairs not listed are dropped, and a listed
    // key the camera left out stays absent from the map.
    static const std::map<std::string, std::string> names{
        {"System.FriendlyName", "name"},  {"System.ProductCode", "productCode"},     {"Network.MacAddress", "mac"},
        {"System.ModelName", "model"},     {"System.Version.Firmware", "firmwareVersion"},
        {"System.ConfigurationStatus", "ConfigurationStatus"}};
    for (const auto& [k, v] : CommonUtils::parseStrictPairs(r.value()))
      if (auto it = names.find(k); it != names.end()) map[it->second] = v;
    if (map.contains("mac")) {
      // The read's address is the request's, not one the camera reported: it is not noted.
      const std::string mac = map["mac"].get<std::string>();
      try {
        // Protocol and ports are not known at this point; cameraDetail saves them afterwards.
        const std::optional<int> unset;
        co_await storeLogin(mac, ip, userName, password, unset, unset, unset);
      } catch (const std::exception&) {
        // Not stored; the reply still goes out.
      }
    }
    map["hostName"] = ip;
    // Left empty here; cameraDetail looks the interface up itself.
    map["interfaceIP"] = "";
    co_return map;
  } catch (const std::exception& e) {
    co_return Result<Json>::failure("Invalid data format: " + failureText(e), FailureKind::unreadableReply);
  }
}

Task<std::map<std::string, std::string>> DeviceDiscovery::getHttpMethodDetail(std::string host, std::string userName,
                                                                             std::string password) {
  try {
    // Awaited inside the try, so a throwing race also ends as an empty map and discovery goes on
    // with the default HTTPS URL.
    co_return co_await schemeRace(std::move(host), std::move(userName), std::move(password));
  } catch (const std::exception&) {
    co_return std::map<std::string, std::string>{};
  }
}

std::string DeviceDiscovery::getCameraDetailUrl(const std::map<std::string, std::string>& s, const std::string& ip) {
  if (s.empty()) return "https://" + urlHost(ip) + kIdentityPath;
  // Only "1" selects HTTPS; a map that holds settings but lacks this key selects HTTP.
  const bool https = valueOf(s, "Network.Https.Enabled") == "1";
  // A missing or non-numeric port falls back to the scheme's own. HTTPS with "8443" puts ":8443"
  // after the host; with "443" or no value the URL carries no port.
  const int port = https ? number(valueOf(s, "Network.Https.Port")).value_or(443)
                         : number(valueOf(s, "Network.Http.Port")).value_or(80);
  const bool defaultPort = port == (https ? 443 : 80);
  return std::string(https ? "https" : "http") + "://" + urlHost(ip) + (defaultPort ? "" : ":" + std::to_string(port)) +
         kIdentityPath;
}

// Compares the first three dotted parts whatever the interface's real mask, so hosts 5 and 77
// under the same three parts match. The first match in list order wins, and "" means none.
std::string DeviceDiscovery::findNICForIp(const std::string& ip) {
  if (!kapi::isIpLiteral(ip)) throw std::invalid_argument("Not an IP address: " + ip);
  auto prefix3 = [](const std::string& a) {
    auto parts = text::split(a, '.');
    // An IPv6 literal without dots ends here, and no IPv4 interface address yields this text.
    if (parts.size() < 3) return std::string("\n");  // matches nothing
    return parts[0] + "." + parts[1] + "." + parts[2];
  };
  for (const auto& nic : listNetworkInterfaces())
    for (const auto& a : nic.addresses)
      if (!a.ipv6 && !isLoopbackOrLinkLocal(a) && prefix3(a.text) == prefix3(ip)) return a.text;
  return "";
}

Task<Reply> DeviceDiscovery::getManuallyDiscover(std::string ip, std::string password, std::string port,
                                                 std::string userName) {
  try {
    // The typed address receives the login: an IP literal with an optional numeric port only.
    if (!kapi::isIpLiteral(ip) || (!port.empty() && !number(port))) co_return somethingWentWrong();
    // The typed port serves the race, for both schemes; the identity URL below takes its port from
    // the settings the race brought.
    const std::string host = port.empty() ? urlHost(ip) : urlHost(ip) + ":" + port;
    auto settings = co_await getHttpMethodDetail(host, userName, password);
    const std::string url = getCameraDetailUrl(settings, ip);
    const auto choice = number(valueOf(settings, "Network.Https.Enabled"));
    const auto httpsPort = number(valueOf(settings, "Network.Https.Port"));
    const auto httpPort = number(valueOf(settings, "Network.Http.Port"));
    // co_await inside the try matters: returning the task unawaited would let its exceptions miss
    // the catch.
    co_return co_await cameraDetail(url, ip, userName, password, choice, httpsPort, httpPort);
  } catch (const std::exception&) {
    co_return somethingWentWrong();
  }
}

Task<Reply> DeviceDiscovery::getManuallyDiscoverWithIpListDetail(std::string ip, std::string userName,
                                                                 std::string password,
                                                                 std::optional<std::string> protocol,
                                                                 std::optional<std::string> httpPort,
                                                                 std::optional<std::string> httpsPort) {
  try {
    if (!kapi::isIpLiteral(ip)) co_return somethingWentWrong();
    // Kept when the protocol is absent or not one of the three names; port and choice then stay
    // unset.
    std::string scheme = "https";
    std::optional<int> port, choice, storedHttps, storedHttp;
    if (protocol == "BOTH" || protocol == "HTTPS") {
      // One value for two uses: the port of this read's URL and the port to save. A text that is
      // not a number leaves both unset.
      port = storedHttps = number(httpsPort);
      // The saved choice is 0 for HTTP, 1 for HTTPS and 2 for both; "BOTH" is read over HTTPS.
      choice = protocol == "BOTH" ? 2 : 1;
    } else if (protocol == "HTTP") {
      scheme = "http";
      port = storedHttp = number(httpPort);
      choice = 0;
    }
    // A given port is written even when it is the scheme's default: 443 gives ":443".
    const std::string url = scheme + "://" + urlHost(ip) + (port ? ":" + std::to_string(*port) : "") + kIdentityPathWithStatus;
    co_return co_await cameraDetail(url, ip, userName, password, choice, storedHttps, storedHttp);
  } catch (const std::exception&) {
    co_return somethingWentWrong();
  }
}

Task<Reply> DeviceDiscovery::getCameraInfo(std::string mac) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  // Thrown, not answered: unlike the manual reads, this method leaves the reply for an unknown MAC
  // to its caller.
  if (!record) throw CustomError("No camera settings found");
  net::HttpRequest request;
  request.url = kapi::urlB2(*record, kapi::KapiQuery::read("System"));
  request.headers.set("Content-Type", "application/xml");
  CameraLogin login{record->userName, record->password};
  FetchResult r = co_await kapi::fetch(std::move(login), std::move(request));
  if (r.isError()) co_return CommonUtils::parseErrorHandling(r.error());
  // {"status": true, <pairs>}, taken apart and written where a reply of its length is decoded.
  const std::size_t bytes = r.value().size();
  // The closure takes the body over, so it stays valid wherever the decoding runs. The size had to
  // be read before this move.
  auto reply = [body = std::move(r).value()] {
    return toReply(Result<OrderedPairs>(CommonUtils::parseStrictPairs(text::trim(body))));
  };
  Reply out = co_await decodeWhereItFits(bytes, std::move(reply));
  co_return out;
}

Task<Reply> DeviceDiscovery::getRtspStreamurl(std::string ip) {
  auto fail = [](std::string text) { return Reply::json(Json{{"success", false}, {"error", std::move(text)}}, 500); };
  // The fallback login goes only to an IP literal, and in the Authorization header, never the URL.
  if (!kapi::isIpLiteral(ip)) co_return fail("Error: Invalid parameter");
  // Fetched only after the address check, so a rejected parameter never touches the login.
  CameraLogin login = co_await PreferenceHelper::getFallbackCameraLogin();
  const std::string url = "https://" + urlHost(ip) + "/php/jpeg.php";
  FetchResult r = co_await kapi::fetchGet(std::move(login), url);
  if (r.isError()) co_return fail(r.error());
  const std::string& body = r.value();
  auto first = body.find('=');
  if (first == std::string::npos) co_return fail("Invalid data format: the page holds no \"=\"");
  auto second = body.find('=', first + 1);
  // The value ends at the second "=", or at the end of the page when there is none: "a=b=c" gives
  // key "a" and value "b". Nothing is trimmed.
  const std::string value = body.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  co_return Reply::json(Json{{"success", true}, {"data", Json{{body.substr(0, first), value}}}});
}

}  // namespace cvm
