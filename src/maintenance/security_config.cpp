/*
 * Changes and reads a camera's security settings through its CGI pages and keeps the stored camera
 * record in step with them. Commissioning works from a MAC and an address through sharedSend,
 * which logs in with the cached login; the other operations take a CameraTarget and send with that
 * target's login. A new login, port or protocol choice is stored after the camera's reply has
 * passed its check, because later requests are built from the record. Failures travel as Result
 * values, and toReply turns the commissioning's outcome or the profile name into the HTTP answer.
 */
#include "maintenance/security_config.hpp"

#include <charconv>

#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "maintenance/camera_exchange.hpp"
#include "maintenance/camera_upload.hpp"
#include "maintenance/device_management.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;
using Outcome = SecurityCommissioning::Outcome;

// The kind defaults to cameraError, so a fault in the caller's input has to pass badInput
// explicitly.
Failure failed(std::string text, FailureKind kind = FailureKind::cameraError) { return Failure{kind, std::move(text)}; }
Failure invalidParameter() { return failed("Invalid parameter", FailureKind::badInput); }
// The commissioning's failure convention.
Failure invalidFormat(const std::string& text, FailureKind kind = FailureKind::cameraError) {
  // Callers hand over the kind of a failed send, so it survives the added prefix: "Non 200 error"
  // becomes "Invalid data format: Non 200 error".
  return failed("Invalid data format: " + text, kind);
}

// The shared sender: the record's scheme and port at the request's address, the cached login.
Task<FetchResult> sharedSend(std::string mac, std::string ip, KapiQuery query) {
  std::string url = co_await kapi::sharedSenderUrl(mac, std::move(ip), std::move(query));
  FetchResult result = co_await CommonUtils::callApiAndXmlResponse(std::move(url), std::move(mac));
  co_return result;
}

std::optional<std::string> valueOf(const OrderedPairs& pairs, std::string_view key) {
  // The first match wins when a key occurs twice. An absent key gives nullopt, which differs from
  // a key whose value is empty.
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }

// Both callers run this after the camera has accepted the account change. Storing earlier would
// leave the program with a login that the camera refuses.
Task<void> storeLogin(std::string mac, std::string user, std::string password) {
  CameraSettingUpdate update;
  update.username = std::move(user);
  update.password = std::move(password);
  co_await PreferenceHelper::saveCameraSetting(std::move(mac), std::move(update));
}

// Touches the program's record alone; the profile name is not sent to the camera.
Task<void> storeProfile(std::string mac, std::string profile) {
  CameraSettingUpdate update;
  update.securityProfile = std::optional<std::string>(std::move(profile));
  co_await PreferenceHelper::saveCameraSetting(std::move(mac), std::move(update));
}

// The login user's password, changed on the camera; on success the program logs in with it.
Task<Result<std::string>> updatePasswordOnly(std::string mac, std::string ip, std::string user, std::string password) {
  // This request still goes out with the login cached before the change; the new password travels
  // in the query as data.
  FetchResult result = co_await sharedSend(mac, ip, maintenance::accountSpec("update", user, password, "administrator"));
  if (result.isError()) co_return invalidFormat(result.error(), result.kind());
  // A reply that arrived without an error can still carry a refusal in its body, so the text is
  // checked separately and appended to the failure.
  if (maintenance::accountChangeRefused(result.value()))
    co_return invalidFormat("update password only " + result.value());
  co_await storeLogin(std::move(mac), std::move(user), std::move(password));
  co_return std::move(result).value();
}

// Whether the camera's account list names the user (exact name); a list that cannot be read: no.
Task<bool> userListed(std::string mac, std::string ip, CameraLogin login, std::string user) {
  // A false result sends the commissioning down the create path, so an unreadable list counts the
  // same as a missing user.
  try {
    std::string url = co_await kapi::sharedSenderUrl(mac, ip, KapiQuery("acctmgmt.cgi").add("action", "read"));
    FetchResult result = co_await kapi::fetchGet(std::move(login), std::move(url));
    if (result.isError()) co_return false;
    Result<OrderedPairs> users = parseAccountList(result.value());
    // The presence of the key decides; the value listed beside the user is ignored, so an empty
    // one still counts as found.
    co_return users.isSuccess() && valueOf(users.value(), user).has_value();
  } catch (const std::exception&) {
  }
  co_return false;
}

// A new administrator; on success the program logs in with it.
Task<Result<Done>> createAdministrator(std::string mac, std::string ip, std::string user, std::string password) {
  // Same two checks as updatePasswordOnly, but a refusal is answered with a fixed text instead of
  // the camera's body.
  FetchResult result = co_await sharedSend(mac, ip, maintenance::accountSpec("create", user, password, "administrator"));
  if (result.isError()) co_return invalidFormat(result.error(), result.kind());
  if (maintenance::accountChangeRefused(result.value())) co_return invalidFormat("Non 200 error");
  // From here on sharedSend logs in as the new administrator, which the deletion of the factory
  // user in commission depends on.
  co_await storeLogin(std::move(mac), std::move(user), std::move(password));
  co_return Done{};
}

// Both ways of failing are dropped: the returned FetchResult is not looked at, and a
// std::exception ends in the empty handler.
Task<void> sendIgnoringReply(std::string mac, std::string ip, KapiQuery query) {
  try {
    co_await sharedSend(std::move(mac), std::move(ip), std::move(query));
  } catch (const std::exception&) {
    // These steps do not decide the commissioning.
  }
}

KapiQuery securityState() {
  KapiQuery q = KapiQuery("element.cgi").add("action", "read");
  // The parameter "group" is repeated once per name, so one request reads all these settings.
  for (const char* group : {"Network.Https.Enabled", "Network.Http.Enabled", "Security.OnvifUserAuthentication",
                            "Security.OnvifDiscovery", "Security.SessionAuthentication", "Security.Mode",
                            "System.ConfigurationStatus"})
    q.add("group", group);
  return q;
}

// Needs the fields it dereferences to be present, which updateStandardSecurityMode checks first.
// It keeps references into q across its awaits, so the caller's q must live until the task ends.
// The order is: read the state, take the shortcut if nothing but the profile can differ, run the
// level's steps, then mark the camera configured and store the profile.
Task<Result<SecurityCommissioning>> commission(const SecurityRequest& q) {
  const std::string &ip = *q.ip, &mac = *q.mac, &user = *q.userName, &password = *q.password;
  const std::string &level = *q.securityLevel, &profile = *q.securityProfile;
  auto record = co_await requireRecord(mac);
  // Standard changes the password of the user the program logs in with.
  if (level == "Standard" && !fitAccountSpec({record->userName})) co_return invalidParameter();
  const bool existingLogin = record->userName == user && record->password == password;
  FetchResult stateReply = co_await sharedSend(mac, ip, securityState());
  // A failed read becomes an empty list. Each lookup below then gives nullopt, which equals
  // neither "0" nor "1": the shortcut and the first-time steps are skipped, while the password or
  // account change still goes ahead.
  const OrderedPairs state = kapi::everyPair(std::move(stateReply), kapi::ReplyTo::read)
                                .fold([](const std::string&) { return OrderedPairs{}; }, [](const OrderedPairs& p) { return p; });
  const auto configured = valueOf(state, "System.ConfigurationStatus");
  // With the requested login already on record and the camera reporting "1", no account step is
  // needed: the same profile is answered as alreadyUpdated, a different one is merely stored.
  if (existingLogin && configured == "1") {
    if (record->securityProfile == profile) co_return SecurityCommissioning{Outcome::alreadyUpdated, {}, {}};
    co_await storeProfile(mac, profile);
    co_return SecurityCommissioning{Outcome::profileRecorded, {}, {}};
  }
  // Read once and used twice: it brackets the run, with the device ID sent at the start and the
  // configured mark at the end. A missing status does not count as "0".
  const bool neverConfigured = configured == "0";
  if (neverConfigured) co_await sendIgnoringReply(mac, ip, KapiQuery::update().add("System.DeviceID", *q.hostId));
  SecurityCommissioning done;
  if (level == "Standard") {
    if (valueOf(state, "Security.OnvifDiscovery") == "0")
      co_await sendIgnoringReply(mac, ip, KapiQuery::update().add("Security.OnvifDiscovery", "1"));
    // One disabled protocol is enough to switch on both: with Http "0" and Https "1", the update
    // still sends "1" for each.
    if (valueOf(state, "Network.Https.Enabled") == "0" || valueOf(state, "Network.Http.Enabled") == "0")
      co_await sendIgnoringReply(mac, ip, KapiQuery::update().add("Network.Http.Enabled", "1").add("Network.Https.Enabled", "1"));
    // In Standard the mode is sent before the password change, so it still uses the old login;
    // Enhanced sends its mode after the account step.
    co_await sendIgnoringReply(mac, ip, KapiQuery::update().add("Security.Mode", "Standard"));
    Result<std::string> changed = co_await updatePasswordOnly(mac, ip, record->userName, password);
    // Returning here leaves ConfigurationStatus and the stored profile untouched, so this run does
    // not mark an unfinished camera as configured.
    if (changed.isError()) co_return changed.fault();
    done = {Outcome::passwordChanged, std::move(changed).value(), {}};
  } else if (level == "Enhanced") {
    // The list is read with the login from the record loaded above, not with the one requested.
    CameraLogin login{record->userName, record->password};
    const bool exists = co_await userListed(mac, ip, std::move(login), user);
    // An existing user gets the new password and the account "admin" stays; a missing user is
    // created as administrator and "admin" is then deleted.
    if (exists) {
      Result<std::string> changed = co_await updatePasswordOnly(mac, ip, user, password);
      if (changed.isError()) co_return changed.fault();
      done = {Outcome::passwordChanged, std::move(changed).value(), {}};
    } else {
      Result<Done> created = co_await createAdministrator(mac, ip, user, password);
      // The deletion must not run after a failed creation, as it could remove the account that the
      // program still logs in with.
      if (created.isError()) co_return created.fault();
      // The factory user goes, with the new login.
      FetchResult deletion = co_await sharedSend(mac, ip, KapiQuery("acctmgmt.cgi").add("action", "delete").add("user", "admin"));
      Result<OrderedPairs> keys = kapi::everyPair(std::move(deletion), kapi::ReplyTo::update, KeySet{"Security.Mode"});
      // By now the new administrator exists and its login is stored. A failed deletion still ends
      // the run, without the mode, the configured mark or the profile.
      if (keys.isError()) co_return keys.fault();
      done = {Outcome::userCommissioned, {}, std::move(keys).value()};
    }
    // Uses the login stored by the branch above, whichever of the two ran.
    co_await sendIgnoringReply(mac, ip, KapiQuery::update().add("Security.Mode", "Enhanced"));
  } else {
    // Levels are compared exactly, so "enhanced" in lower case also ends here.
    co_return invalidFormat("Invalide Security level selected", FailureKind::badInput);
  }
  // Comes after the account step, so a camera is marked configured once its login has been
  // settled. A lost reply does not stop the profile from being stored.
  if (neverConfigured) co_await sendIgnoringReply(mac, ip, KapiQuery::update().add("System.ConfigurationStatus", "1"));
  co_await storeProfile(mac, profile);
  co_return done;
}

// A decimal port from 1 to 65535, digits only.
std::optional<int> portNumber(std::string_view text) {
  int n = 0;
  // Five characters at most keep the number within 99999, so it fits an int; "000080" is refused
  // for its length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses "80a", where parsing stops at the letter. The range check refuses "0",
  // "70000" and also "-5", since from_chars accepts a minus sign.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 65535) return std::nullopt;
  return n;
}

// Builds the address from the record alone, while the callers of urlB1 pass the target's ip as
// well. It is no coroutine: the login and URL are worked out at the call, and the task of
// sendXmlTyped is handed back.
Task<FetchResult> sendStored(const CameraTarget& camera, const KapiQuery& query) {
  return maintenance::sendXmlTyped(camera.login(), "GET", kapi::urlB2(camera.record(), query));
}

Task<Result<CameraText>> updatePort(CameraTarget camera, std::string portText, bool https) {
  const std::optional<int> port = portNumber(portText);
  if (!port) co_return invalidParameter();
  // Sends the parsed number rather than the typed text, so "00080" reaches the camera as "80".
  const auto query = KapiQuery::update().add(https ? "Network.Https.Port" : "Network.Http.Port", std::to_string(*port));
  FetchResult reply = co_await sendStored(camera, query);
  Result<CameraText> result = maintenance::acceptedBody(std::move(reply));
  if (result.isError()) co_return result;
  // Stored after the camera took the port. A refused port in the record would direct later
  // requests, which use the record's port, to the wrong place.
  CameraSettingUpdate update;
  (https ? update.httpsPort : update.httpPort) = *port;
  co_await PreferenceHelper::saveCameraSetting(camera.mac(), std::move(update));
  co_return result;
}

// key is a view held by a coroutine, so its text must outlive the task; both callers pass string
// literals.
Task<Result<CameraText>> updateAuthentication(CameraTarget camera, std::string_view key, std::string value,
                                              std::string enteredPassword, bool isBulk) {
  // For a single camera the typed password must equal the login of the target, and a mismatch
  // sends nothing. A bulk request skips the comparison.
  if (!isBulk && enteredPassword != camera.login().password) co_return failed("Password mismatch", FailureKind::badInput);
  FetchResult reply = co_await sendStored(camera, KapiQuery::update().add(key, value));
  co_return maintenance::acceptedBody(std::move(reply));
}

}  // namespace

Reply toReply(const Result<SecurityCommissioning>& result) {
  if (result.isError()) return failureReply(result.fault());
  const SecurityCommissioning& c = result.value();
  switch (c.outcome) {
    case Outcome::alreadyUpdated:
      // This outcome is not a Failure, so it bypasses failureReply: the HTTP status is 200 while
      // the body says "status": false.
      return Reply::json(Json{{"status", false}, {"error", "Sorry! Profile Already Updated"}}, 200);
    case Outcome::profileRecorded:
      return successReply();
    case Outcome::passwordChanged:
      return successReply(Json{{"data", c.data}});
    case Outcome::userCommissioned:
      // Wraps the keys in a successful Result so that they are answered in the same form as other
      // key lists.
      return toReply(Result<OrderedPairs>(c.keys));
  }
  return successReply();
}

Reply toReply(const Result<SecurityProfileName>& result) {
  if (result.isError()) return failureReply(result.fault());
  const auto& name = result.value().name;
  // The key is present even without a profile; its value is then JSON null.
  return successReply(Json{{"securityProfileName", name ? Json(*name) : Json(nullptr)}});
}

Task<Result<SecurityCommissioning>> SecurityConfig::updateStandardSecurityMode(SecurityRequest q) {
  // Fetched to refuse the factory password as the new one, at either level.
  const CameraLogin factory = co_await defaultCameraLogin();
  // For ip, mac and userName being present is enough; the other four must also hold text. The
  // password is dereferenced after filled has confirmed it, so the order of the terms matters.
  const bool complete = q.ip && q.mac && q.userName && filled(q.password) && *q.password != factory.password &&
                        filled(q.securityLevel) && filled(q.hostId) && filled(q.securityProfile);
  // An Enhanced level creates the named user: a name is needed.
  if (!complete || (*q.securityLevel == "Enhanced" && q.userName->empty()))
    co_return invalidFormat("Parameter should not be null", FailureKind::badInput);
  // Runs after the completeness check because it dereferences both values. Its failure text has no
  // "Invalid data format" prefix.
  if (!fitAccountSpec({*q.userName, *q.password})) co_return invalidParameter();
  std::optional<Failure> failure;
  try {
    // Awaiting here keeps q alive in this frame while commission works with references into it. A
    // failure that commission returns passes through with its own text and kind.
    Result<SecurityCommissioning> result = co_await commission(q);
    co_return result;
  } catch (const std::exception& e) {
    // A thrown std::exception is reported as badInput whatever its cause, unlike a failure
    // returned as a Result.
    failure = invalidFormat(failureText(e), FailureKind::badInput);
  }
  co_return *failure;
}

Task<Result<SecurityProfileName>> SecurityConfig::getSecurityProfileName(std::optional<std::string> mac) {
  if (!mac) co_return invalidFormat("mac address not available", FailureKind::badInput);
  // Answered from the program's own record without asking the camera. A missing record is a
  // failure, whereas a record without a profile is a success with no name.
  auto record = co_await PreferenceHelper::getCameraAuthorization(*mac);
  if (!record) co_return invalidFormat("camera authorization not available", FailureKind::badInput);
  co_return SecurityProfileName{record->securityProfile};
}

// Moves its arguments into updatePort, whose coroutine frame then owns them, so nothing refers
// back to this call once it returns.
Task<Result<CameraText>> SecurityConfig::updateSecurityHTTPsPortNumber(CameraTarget camera, std::string port) {
  return updatePort(std::move(camera), std::move(port), true);
}

Task<Result<CameraText>> SecurityConfig::updateSecurityHTTPPortNumber(CameraTarget camera, std::string port) {
  return updatePort(std::move(camera), std::move(port), false);
}

Task<Result<CameraText>> SecurityConfig::updateSecurityHTTP_HTTP(CameraTarget camera, std::string protocol) {
  struct Choice {
    const char* word;
    const char* http;
    const char* https;
    int stored;
  };
  // The columns are the request's word, the two flags for the camera and the number kept in the
  // record. "HTTP" sends Http "1" and Https "0" and stores 0; "Both" sends "1" twice and stores 2.
  static constexpr Choice kChoices[] = {{"Both", "1", "1", 2}, {"HTTP", "1", "0", 0}, {"HTTPS", "0", "1", 1}};
  const Choice* choice = nullptr;
  for (const Choice& c : kChoices)
    if (protocol == c.word) choice = &c;
  // Anything else would switch both off and leave the camera unreachable.
  if (!choice) co_return invalidParameter();
  // Both flags go in one query, so there is no moment between two requests in which both protocols
  // are off.
  const auto query = KapiQuery::update().add("Network.Http.Enabled", choice->http).add("Network.Https.Enabled", choice->https);
  FetchResult reply = co_await sendStored(camera, query);
  Result<CameraText> result = maintenance::acceptedBody(std::move(reply));
  if (result.isError()) co_return result;
  // A refused change returns above, so the record keeps the protocol choice that the camera last
  // accepted through here.
  CameraSettingUpdate update;
  update.httpHttps = choice->stored;
  co_await PreferenceHelper::saveCameraSetting(camera.mac(), std::move(update));
  co_return result;
}

// Differs from the video variant in the key alone; the password comparison and the bulk exception
// sit in updateAuthentication and hold for both. The value is passed to the camera as given.
Task<Result<CameraText>> SecurityConfig::updateSecurityAuthentication(CameraTarget camera, std::string value,
                                                                      std::string enteredPassword, bool isBulk) {
  return updateAuthentication(std::move(camera), "Security.SessionAuthentication", std::move(value),
                              std::move(enteredPassword), isBulk);
}

Task<Result<CameraText>> SecurityConfig::updateSecurityVideoAuthenticate(CameraTarget camera, std::string value,
                                                                         std::string enteredPassword, bool isBulk) {
  return updateAuthentication(std::move(camera), "Security.VideoAuthentication", std::move(value),
                              std::move(enteredPassword), isBulk);
}

Task<Result<OrderedPairs>> SecurityConfig::getSecurityConfigData(CameraTarget camera) {
  KapiQuery query = KapiQuery("element.cgi").add("action", "read");
  // As in securityState, "group" is repeated, so the four groups come back in one reply, which
  // keyValuesOf turns into pairs.
  for (const char* group : {"Network.Https", "Network.Http", "Security", "Network.IPv6"}) query.add("group", group);
  FetchResult reply =
      co_await maintenance::sendXmlTyped(camera.login(), "GET", kapi::urlB1(camera.record(), camera.ip(), query));
  co_return co_await kapi::keyValuesOf(std::move(reply));
}

// Hands on the accepted reply body as text; the certificate is not parsed here.
Task<Result<CameraText>> SecurityConfig::getViewCertificateApi(CameraTarget camera) {
  FetchResult reply = co_await sendStored(camera, KapiQuery("certificate.cgi").add("action", "read").add("certificateType", "HTTPS"));
  co_return maintenance::acceptedBody(std::move(reply));
}

// Changes the camera alone: the protocol choice and ports in the stored record stay as they are.
Task<Result<CameraText>> SecurityConfig::deleteCertificateApi(CameraTarget camera) {
  FetchResult reply =
      co_await sendStored(camera, KapiQuery("certificate.cgi").add("action", "delete").add("certificateType", "HTTPS"));
  co_return maintenance::acceptedBody(std::move(reply));
}

// Passes three checks in turn: the upload itself, the judgement of the HTTP response, and a search
// of the body for "Error".
Task<Result<CameraText>> SecurityConfig::postSecurityCertificate(const Request& request, CameraTarget camera) {
  CameraUpload upload;
  upload.url = kapi::urlB2(camera.record(),
                           KapiQuery("certificate.cgi").add("action", "download").add("certificateType", "HTTPS"));
  upload.extraHeaders.add("Content-Disposition", "form-data");
  Result<net::HttpResponse> response =
      co_await uploadFormFile(request, camera.login(), std::move(upload), "No file found in the request");
  if (response.isError()) co_return response.fault();
  // A good HTTP status does not settle it: a body with "Error" anywhere in it, in exactly that
  // case, is returned as the failure's text.
  FetchResult text = kapi::judge(response.value());
  if (text.isError()) co_return text.fault();
  // The camera reports a refused certificate in its body.
  if (text.value().find("Error") != std::string::npos) co_return failed(std::move(text).value());
  // The caller gets this fixed word, not the camera's own body.
  co_return CameraText{"success"};
}

// Adds each field unconditionally, so an empty one, such as an unused SAN, is still handed to the
// query. The four SAN entries are numbered from 0.
KapiQuery GenerateCsr::csrQuery(const CsrSubject& s) {
  return KapiQuery("certificate.cgi")
      .add("action", "create")
      .add("Certificate.CSR.Country", s.country)
      .add("Certificate.CSR.Province", s.province)
      .add("Certificate.CSR.Locality", s.locality)
      .add("Certificate.CSR.Organization", s.organization)
      .add("Certificate.CSR.OU", s.ou)
      .add("Certificate.CSR.CName", s.cName)
      .add("Certificate.CSR.SAN_0", s.san0)
      .add("Certificate.CSR.SAN_1", s.san1)
      .add("Certificate.CSR.SAN_2", s.san2)
      .add("Certificate.CSR.SAN_3", s.san3);
}

// Returns the fetch result unjudged; generateCsr adds the acceptance check. The query is a local
// of the coroutine and so lives until the reply is in.
Task<FetchResult> GenerateCsr::generateCsrXML(CameraTarget camera, CsrSubject s) {
  const auto query = csrQuery(s);
  FetchResult reply =
      co_await maintenance::sendXmlTyped(camera.login(), "GET", kapi::urlB1(camera.record(), camera.ip(), query));
  co_return reply;
}

Task<Result<CameraText>> GenerateCsr::generateCsr(CameraTarget camera, CsrSubject subject) {
  FetchResult reply = co_await generateCsrXML(std::move(camera), std::move(subject));
  co_return maintenance::acceptedBody(std::move(reply));
}

}  // namespace cvm
