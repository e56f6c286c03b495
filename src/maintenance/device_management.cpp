/*
 * Manages the user accounts stored on a camera and translates the camera's text answers into
 * results for the routes. Values are checked before a request is built, because they become fields
 * of a comma-separated list; the reply is then judged in two steps, first whether the exchange
 * worked and then whether the camera refused the change in its body. Accounts are normally handled
 * through a camera target supplied by the caller, while the path that starts from an address first
 * searches the stored records for the login to use. The stored password is shared state, and it is
 * updated after the camera has accepted a new one.
 */
#include "maintenance/device_management.hpp"

#include <unordered_map>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "core/settings/preference_helper.hpp"
#include "util/text_codec.hpp"
#include "maintenance/camera_exchange.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;
using maintenance::accountSpec;

// The kind defaults to a camera error; callers pass another kind for bad input or an unreadable
// reply.
Failure failed(std::string text, FailureKind kind = FailureKind::cameraError) { return Failure{kind, std::move(text)}; }
// A value that would add a field to the account field list (fitAccountSpec).
Failure unfitAccountValue() { return failed("Invalid parameter", FailureKind::badInput); }

// The value of a "<name>=<value>" field, trimmed; none without "=".
std::optional<std::string> fieldValue(std::string_view field) {
  // Splits at the first "=", so "user=a=b" gives "a=b". "user=" gives an empty value, which is
  // different from no value at all.
  auto eq = field.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(text::trim(field.substr(eq + 1)));
}

// The camera refused the change: "[Error 400]" in its body, or an error page.
Result<AccountChange> accountChange(FetchResult result, bool withBody) {
  // Keeps three outcomes apart: a failed exchange stays a failure, a refusal is a value with
  // accepted false, and an acceptance carries the body if the caller asked for it.
  if (result.isError()) return result.fault();
  const std::string& body = result.value();
  if (maintenance::accountChangeRefused(body)) return AccountChange{false, {}};
  return AccountChange{true, withBody ? std::optional<std::string>(body) : std::nullopt};
}

}  // namespace

Reply toReply(const Result<AccountChange>& result) {
  if (result.isError()) return failureReply(result.fault());
  const AccountChange& change = result.value();
  // A refusal is an answer from the camera, so it does not go through failureReply, which is for
  // exchanges that failed.
  if (!change.accepted) return Reply::json(Json{{"status", false}}, 200);
  return successReply(change.body ? Json{{"data", *change.body}} : Json::object());
}

bool fitAccountSpec(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (v.find_first_of(",=") != std::string_view::npos) return false;
  return true;
}

Result<OrderedPairs> parseAccountList(std::string_view body) {
  // The vector keeps the camera's order and the map holds each name's index in it. For admin, bob,
  // admin the map has admin at 0 and bob at 1; the third line overwrites the level at index 0, so
  // the last level wins and the first position stays.
  OrderedPairs users;
  // A camera's reply may be large: a repeated name is found by index, not by a search of the list.
  std::unordered_map<std::string, std::size_t> position;
  const std::string_view all = text::trim(body);
  // An empty body is reported as a failure, not as a camera with zero accounts.
  if (all.empty()) return failed("Invalid data format: the camera sent no accounts", FailureKind::unreadableReply);
  for (const std::string& raw : text::split(all, '\n')) {
    if (text::trim(raw).empty()) continue;
    const auto fields = text::split(raw, ',');
    // Fields are taken by position and their names are not compared; those after the second are
    // ignored.
    std::optional<std::string> user = fieldValue(fields[0]);
    std::optional<std::string> level = fields.size() > 1 ? fieldValue(fields[1]) : std::nullopt;
    if (!user || !level)
      return failed("Invalid data format: an account line without user and level: " + std::string(text::trim(raw)),
                    FailureKind::unreadableReply);
    // The key is copied into the map, which leaves the name free to be moved into the list below.
    // The index offered is the current size, the slot that a new entry will take.
    auto [at, fresh] = position.try_emplace(*user, users.size());
    if (fresh)
      users.emplace_back(std::move(*user), std::move(*level));
    else
      users[at->second].second = std::move(*level);
  }
  return users;
}

Task<FetchResult> DeviceManagement::getDeviceUsersXML(CameraTarget camera) {
  const auto query = KapiQuery("acctmgmt.cgi").add("action", "read");
  FetchResult result = co_await maintenance::sendXmlTyped(camera.login(), "GET", kapi::urlB2(camera.record(), query));
  co_return result;
}

Task<Result<OrderedPairs>> DeviceManagement::getDeviceUsers(CameraTarget camera) {
  FetchResult reply = co_await getDeviceUsersXML(std::move(camera));
  // The reply is judged before parsing, so an error is returned as such and not reported as a
  // malformed account line.
  const FetchResult result = kapi::judgeReply(std::move(reply), kapi::ReplyTo::read);
  if (result.isError()) co_return result.fault();
  co_return parseAccountList(result.value());
}

Task<FetchResult> DeviceManagement::createNewDeviceUserXml(CameraTarget camera, std::string user, std::string password,
                                                           std::string level) {
  std::string url = kapi::urlB2(camera.record(), accountSpec("create", user, password, level));
  FetchResult result = co_await kapi::fetchGet(camera.login(), std::move(url));
  co_return result;
}

Task<Result<AccountChange>> DeviceManagement::createNewDeviceUser(CameraTarget camera, std::string user,
                                                                  std::string password, std::string level) {
  // Checked before the arguments are moved into the request builder, and before anything is sent.
  if (!fitAccountSpec({user, password, level})) co_return unfitAccountValue();
  FetchResult result =
      co_await createNewDeviceUserXml(std::move(camera), std::move(user), std::move(password), std::move(level));
  co_return accountChange(std::move(result), true);
}

Task<Result<CameraText>> DeviceManagement::updateDeviceUser(CameraTarget camera, std::string enteredPassword,
                                                            std::string user, std::string password, std::string level) {
  // Compares with the password held in the camera's login, so a mismatch is found without
  // contacting the camera.
  if (enteredPassword != camera.login().password) co_return failed("Password mismatch", FailureKind::badInput);
  // The program would keep a password that the camera did not set.
  if (!fitAccountSpec({user, password, level})) co_return unfitAccountValue();
  net::HttpRequest request;
  request.url = kapi::urlB2(camera.record(), accountSpec("update", user, password, level));
  // The request logs in with the current password even when it changes that same account, since
  // the camera does not have the new one yet.
  AuthLoggingHttpClient client(camera.login().userName, camera.login().password);
  net::HttpResponse response;
  std::optional<Failure> failure;
  try {
    response = co_await client.send(std::move(request));
  } catch (const std::exception& e) {
    failure = failed("Error: " + failureText(e), kapi::failureKindOf(e));
  }
  if (failure) co_return *failure;
  // This route shows the camera's own answer to a refused change.
  if (response.status != 200) co_return failed("Failed to fetch data:" + response.body);
  FetchResult text = kapi::judge(response);
  if (text.isError()) co_return text.fault();
  const std::string& body = text.value();
  // A refusal can arrive with status 200, so the body has to be examined even after the status
  // check.
  if (maintenance::accountChangeRefused(body)) co_return failed("Operation Failed");
  // If the changed account is the one the program logs in with, the stored password must follow or
  // later logins would use the old one. Saving comes after the refusal checks, so a rejected
  // change leaves the stored password as it was. It relies on user and password not having been
  // moved from above.
  if (user == camera.login().userName) {
    CameraSettingUpdate update;
    update.password = password;
    co_await PreferenceHelper::saveCameraSetting(camera.mac(), std::move(update));
  }
  co_return CameraText{std::string(text::trim(body))};
}

Task<FetchResult> DeviceManagement::deleteDeviceUserXml(CameraTarget camera, std::string user) {
  const auto query = KapiQuery("acctmgmt.cgi").add("action", "delete").add("user", user);
  FetchResult result = co_await kapi::fetchGet(camera.login(), kapi::urlB2(camera.record(), query));
  co_return result;
}

Task<Result<AccountChange>> DeviceManagement::deleteDeviceUser(CameraTarget camera, std::string user) {
  // Deleting this account would remove the login that the program itself uses for the camera.
  if (user == camera.login().userName) co_return failed("Current User", FailureKind::badInput);
  // "admin,x" could delete "admin".
  if (!fitAccountSpec({user})) co_return unfitAccountValue();
  FetchResult result = co_await deleteDeviceUserXml(std::move(camera), std::move(user));
  co_return accountChange(std::move(result), true);
}

Task<CameraTarget> AccountManagment::cameraAt(std::string ipAddress) {
  kapi::requireIpLiteral(ipAddress);
  Json macs = Json::array();
  if (auto text = PreferenceHelper::read(PreferenceHelper::kMacAddressKeys)) {
    // Parsing is set not to throw: malformed text yields a value that is not an array, macs stays
    // empty, and the search ends in the same error as an unknown address.
    Json list = Json::parse(*text, nullptr, false);
    if (list.is_array()) macs = std::move(list);
  }
  std::shared_ptr<CameraAuthorization> found;
  // The loop goes on after a match, because a second match has to be detected.
  for (const Json& mac : macs) {
    if (!mac.is_string()) continue;
    auto record = co_await PreferenceHelper::getCameraAuthorization(mac.get<std::string>());
    // The order of the tests matters: the record and its address must exist before they are
    // dereferenced, and the address must be an IP literal before it is compared.
    if (!record || !record->ip || !kapi::isIpLiteral(*record->ip) || !kapi::sameAddress(*record->ip, ipAddress)) continue;
    // Two records at one address: the login to send cannot be told.
    if (found) throw CustomError("No camera settings found");
    found = std::move(record);
  }
  if (!found) throw CustomError("No camera settings found");
  // The login and MAC are copied out before found is moved into the target. Reading them inside
  // that call would be unsafe to rely on, as the arguments have no fixed order of evaluation.
  CameraLogin login{found->userName, found->password};
  std::string mac = found->mac;
  co_return CameraTarget(std::move(ipAddress), std::move(mac), std::move(login), std::move(found));
}

Task<FetchResult> AccountManagment::updateUserPassword(CameraTarget camera, std::string user, std::string password) {
  // Sends a "create" with the level administrator, not a password change to an existing account.
  // The address comes from the target.
  std::string url = kapi::urlB1(camera.record(), camera.ip(), accountSpec("create", user, password, "administrator"));
  FetchResult result = co_await kapi::fetchGet(camera.login(), std::move(url));
  co_return result;
}

Task<Result<AccountChange>> AccountManagment::createNewUser(std::string ipAddress, std::string user, std::string password) {
  // Unfit values come back as a failure before the lookup, whereas a failed lookup throws out of
  // this coroutine.
  if (!fitAccountSpec({user, password})) co_return unfitAccountValue();
  CameraTarget camera = co_await cameraAt(std::move(ipAddress));
  FetchResult result = co_await updateUserPassword(std::move(camera), std::move(user), std::move(password));
  // The body is dropped, so an accepted change answers without "data".
  co_return accountChange(std::move(result), false);
}

}  // namespace cvm
