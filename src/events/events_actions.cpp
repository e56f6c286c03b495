/*
 * Builds the camera requests for event actions, alarm inputs and outputs, notification targets and
 * snapshots, and turns each reply into key/value pairs. Single-element updates form a name and
 * hand it to updateOne, which sends to the request's address, while the getters go through
 * readStored to the stored one. Getters for a numbered item also strip that number, so callers see
 * the same keys whichever item they asked for. Template updates first build a whole query inside
 * guarded, then pass it to sendTemplate, so a template that cannot be built ends as a failure
 * before anything is sent. The calls share no state beyond constant key sets and normalisers.
 */
#include "events/events_actions.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

#include "events/event_requests.hpp"

namespace cvm {
namespace {

using namespace events;

// Starts an "explain" query for one group; a caller can chain further "group" pairs onto it, as
// getAlarmIOCount does. The key sets used with it may name ".Valid" lines beside the values
// themselves.
KapiQuery explain(std::string_view group) { return KapiQuery("element.cgi").add("action", "explain").add("group", group); }

}  // namespace

// ---- event actions ----

Pairs EventsActions::updateActionCisf(CameraTarget camera, std::string action, std::string enabled) {
  // The element is spelt "Cifs" although the method says "Cisf". For action "3" the name becomes
  // "Action.3.Cifs.Enabled". Name and value go by value into the coroutine updateOne, whose frame
  // then owns them, so nothing refers back to this call after it returns.
  return updateOne(std::move(camera), "Action." + action + ".Cifs.Enabled", std::move(enabled));
}
Pairs EventsActions::updateActionFtp(CameraTarget camera, std::string action, std::string enabled) {
  return updateOne(std::move(camera), "Action." + action + ".Ftp.Enabled", std::move(enabled));
}
Pairs EventsActions::updateActionSmtp(CameraTarget camera, std::string action, std::string enabled) {
  return updateOne(std::move(camera), "Action." + action + ".Smtp.Enabled", std::move(enabled));
}
Pairs EventsActions::updateActionSnapshot(CameraTarget camera, std::string action, std::string enabled) {
  return updateOne(std::move(camera), "Action." + action + ".Snapshot.Enabled", std::move(enabled));
}
Pairs EventsActions::updateActionRecord(CameraTarget camera, std::string action, std::string enabled) {
  return updateOne(std::move(camera), "Action." + action + ".Record.Enabled", std::move(enabled));
}

Pairs EventsActions::updateActionOutput(CameraTarget camera, std::string action, std::string value, std::string enabled) {
  // The switch and the output number travel in one request, which updateOne cannot do because it
  // takes a single element.
  auto query = KapiQuery::update().add("Action." + action + ".Output.Enabled", enabled);
  // With action "3", value "2" and enabled "1" the query sets Action.3.Output.Enabled=1 and
  // Action.3.Output.Id=2. With enabled "0", or even "true", the Id is left out and value is
  // ignored.
  if (enabled == "1") query.add("Action." + action + ".Output.Id", value);
  FetchResult result = co_await sendToRequestAddress(camera, query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::update);
}

Pairs EventsActions::getActionData(CameraTarget camera, std::string action) {
  // The names are written without the action number, the form that the normaliser below produces.
  // A new key must be added in that form or it will not match.
  static const KeySet keys{"Action.Cifs.Enabled",   "Action.Ftp.Enabled",      "Action.Output.Enabled",
                           "Action.Output.Id",      "Action.Output.Id.Valid",  "Action.Record.Enabled",
                           "Action.Smtp.Enabled",   "Action.Snapshot.Enabled"};
  // Turns "Action.3.Ftp.Enabled" into "Action.Ftp.Enabled". The pattern needs a dot after the
  // digits, so "Action.Count" stays as it is. Being static, the expression is built once, on the
  // first call.
  static const kapi::KeyNormaliser normalise = kapi::regexKeyNormaliser(R"(Action\.\d+\.)", "Action.");
  const auto query = explain("Action." + action);
  FetchResult result = co_await readStored(camera, query);
  co_return co_await kapi::keyValuesOf(std::move(result), keys, normalise);
}

Pairs EventsActions::getActionEnableWarning(CameraTarget camera) {
  // These are the same four elements as the groups requested below; a change to one list needs the
  // same change in the other.
  static const KeySet keys{"Smtp.Enabled", "Smtp.Server", "Ftp.Enabled", "Cifs.Enabled"};
  const auto query =
      KapiQuery::read("Smtp.Enabled").add("group", "Smtp.Server").add("group", "Ftp.Enabled").add("group", "Cifs.Enabled");
  FetchResult result = co_await readStored(camera, query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::read, keys);  // the mail server is free text
}

Pairs EventsActions::getActionCount(CameraTarget camera) {
  static const KeySet keys{"Action.Count"};
  const auto query = KapiQuery::read("Action.Count");
  FetchResult result = co_await readStored(camera, query);
  co_return co_await kapi::keyValuesOf(std::move(result), keys);
}

// ---- alarm inputs and outputs ----

Pairs EventsActions::updateAlarmOutputDuration(CameraTarget camera, std::string output, std::string value) {
  return updateOne(std::move(camera), "DIO.Output." + output + ".AlarmTimeout.Value", std::move(value));
}
Pairs EventsActions::updateAlarmOutputTime(CameraTarget camera, std::string output, std::string type) {
  return updateOne(std::move(camera), "DIO.Output." + output + ".AlarmTimeout.Type", std::move(type));
}
Pairs EventsActions::updateAlarmInputAction(CameraTarget camera, std::string input, std::string value) {
  return updateOne(std::move(camera), "DIO.Input." + input + ".Action", std::move(value));
}
Pairs EventsActions::updateAlarmInputNormal(CameraTarget camera, std::string input, std::string status) {
  return updateOne(std::move(camera), "DIO.Input." + input + ".NormalState", std::move(status));
}
Pairs EventsActions::updateAlarmInputEnabled(CameraTarget camera, std::string input, std::string enabled) {
  return updateOne(std::move(camera), "DIO.Input." + input + ".Enabled", std::move(enabled));
}

Pairs EventsActions::getAlarmOutputData(CameraTarget camera, std::string output) {
  static const KeySet keys{"DIO.Output.AlarmTimeout.Type",  "DIO.Output.AlarmTimeout.Type.Valid",
                           "DIO.Output.AlarmTimeout.Value", "DIO.Output.AlarmTimeout.Value.Valid",
                           "DIO.Output.Status",             "DIO.Output.Status.Valid"};
  // Drops only the number, so "DIO.Output.2.Status" becomes "DIO.Output.Status". The dot that
  // follows the number is outside the match and is kept.
  static const kapi::KeyNormaliser normalise = kapi::regexKeyNormaliser(R"(Output\.\d+)", "Output");
  const auto query = explain("DIO.Output." + output);
  FetchResult result = co_await readStored(camera, query);
  co_return co_await kapi::keyValuesOf(std::move(result), keys, normalise);
}

Pairs EventsActions::getAlarmInputData(CameraTarget camera, std::string input) {
  // Unlike the output's, the input's status comes without its ".Valid" line.
  static const KeySet keys{"DIO.Input.Action",      "DIO.Input.Action.Valid",      "DIO.Input.Enabled",
                           "DIO.Input.Enabled.Valid", "DIO.Input.NormalState",     "DIO.Input.NormalState.Valid",
                           "DIO.Input.Status"};
  // Works as for outputs: "DIO.Input.1.Action" becomes "DIO.Input.Action", the form listed in the
  // key set.
  static const kapi::KeyNormaliser normalise = kapi::regexKeyNormaliser(R"(Input\.\d+)", "Input");
  const auto query = explain("DIO.Input." + input);
  FetchResult result = co_await readStored(camera, query);
  co_return co_await kapi::keyValuesOf(std::move(result), keys, normalise);
}

Pairs EventsActions::getAlarmIOCount(CameraTarget camera) {
  // Both counts are asked for in one request. Their names carry no item number, so no normaliser
  // is needed.
  const auto query = explain("DIO.Input.Count").add("group", "DIO.Output.Count");
  FetchResult result = co_await readStored(camera, query);
  co_return co_await kapi::keyValuesOf(std::move(result));
}

// ---- e-mail, FTP and network-share targets ----

#define CVM_ONE_ELEMENT(op, element) \
  Pairs EventsActions::op(CameraTarget camera, std::string value) { return updateOne(std::move(camera), element, std::move(value)); }
// Each line defines one complete method that updates a fixed element with the caller's value. A
// new setting needs its line here before the #undef and a matching declaration in the class.
CVM_ONE_ELEMENT(updateSmtpEnabled, "Smtp.Enabled")
CVM_ONE_ELEMENT(updateMailServer, "Smtp.Server")
CVM_ONE_ELEMENT(updatePortNumber, "Smtp.ServerPort")
CVM_ONE_ELEMENT(updateFromAddress, "Smtp.Sender")
CVM_ONE_ELEMENT(updateSenderMailTo, "Smtp.Recipient")
CVM_ONE_ELEMENT(updateAuthEnabled, "Smtp.AuthEnabled")
CVM_ONE_ELEMENT(updateSmtpUserName, "Smtp.UserName")
CVM_ONE_ELEMENT(updateSmtpPassword, "Smtp.Password")
CVM_ONE_ELEMENT(updateEnableFtp, "Ftp.Enabled")
CVM_ONE_ELEMENT(updateEnableSecureFtp, "Ftp.SecureEnabled")
CVM_ONE_ELEMENT(updateFtpServer, "Ftp.Server")
CVM_ONE_ELEMENT(updateFtpPort, "Ftp.ServerPort")
CVM_ONE_ELEMENT(updateFtpUserName, "Ftp.UserName")
CVM_ONE_ELEMENT(updateFtpPassword, "Ftp.Password")
CVM_ONE_ELEMENT(updateFtpUploadPath, "Ftp.UploadPath")
CVM_ONE_ELEMENT(updateEnableFtpLTR, "Network.Trickle.Enabled")
CVM_ONE_ELEMENT(updateEnableFtpMTR, "Network.Trickle.Cap")
CVM_ONE_ELEMENT(updateEnableCifs, "Cifs.Enabled")
CVM_ONE_ELEMENT(updateCifsNetWorkPath, "Cifs.NetworkPath")
CVM_ONE_ELEMENT(updateCifsDomainName, "Cifs.Domain")
CVM_ONE_ELEMENT(updateCifsUserName, "Cifs.UserName")
CVM_ONE_ELEMENT(updateCifsPassword, "Cifs.Password")
#undef CVM_ONE_ELEMENT

Pairs EventsActions::getSmtpData(CameraTarget camera) {
  const auto query = KapiQuery::read("Smtp");
  FetchResult result = co_await readStored(camera, query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::read);
}

Pairs EventsActions::getFtpData(CameraTarget camera) {
  // The trickle group is read too, because updateEnableFtpLTR and updateEnableFtpMTR write their
  // values there and not under "Ftp".
  const auto query = KapiQuery::read("Ftp").add("group", "Network.Trickle");
  FetchResult result = co_await readStored(camera, query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::read);
}

Pairs EventsActions::getCifsData(CameraTarget camera) {
  const auto query = KapiQuery::read("Cifs");
  FetchResult result = co_await readStored(camera, query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::read);
}

// ---- snapshots ----

Pairs EventsActions::updateSnapShotRecordSource(CameraTarget camera, std::string streamId, std::string imageSourceId) {
  // Image source "2" gives "Record.2.Snapshot.StreamId" and "" gives "Record.Snapshot.StreamId".
  // The stream id is sent as given; only the template path, in snapshotQuery, extracts a number
  // from a stream name.
  return updateOne(std::move(camera), recordElement(imageSourceId, "Snapshot.StreamId"), std::move(streamId));
}

Pairs EventsActions::updateSnapShotEnabled(CameraTarget camera, std::string enabled, std::string imageSourceId) {
  return updateOne(std::move(camera), recordElement(imageSourceId, "Snapshot.Enabled"), std::move(enabled));
}

// ---- whole targets from a template ----

namespace {

// The pairs of a template in one form-encoded update; none when there is nothing to send.
using FormPairs = std::initializer_list<std::pair<const char*, const std::string*>>;

// Skips empty values, so the camera is not told to blank a setting that the template leaves out;
// equally, a template cannot clear a setting this way. The list holds pointers into the template
// and its array lasts only for the calling expression, so it must be used at once and not stored.
void addNonEmpty(KapiQuery& query, FormPairs pairs) {
  for (const auto& [key, value] : pairs)
    if (!value->empty()) query.addForm(key, *value);
}

// An empty enabled means that the template says nothing about e-mail, whatever its other fields
// hold. With enabled "1", server "mail" and the rest empty, the query holds just Smtp.Enabled=1
// and Smtp.Server=mail.
std::optional<KapiQuery> smtpQuery(const EventsActions::SmtpTemplate& t) {
  if (t.enabled.empty()) return std::nullopt;
  // Any other value than "1" is sent alone, so a template can switch e-mail off.
  auto query = KapiQuery::update();
  query.addForm("Smtp.Enabled", t.enabled);
  if (t.enabled == "1")
    addNonEmpty(query, {{"Smtp.Recipient", &t.recipient},
                        {"Smtp.Sender", &t.sender},
                        {"Smtp.ServerPort", &t.serverPort},
                        {"Smtp.Server", &t.server},
                        {"Smtp.AuthEnabled", &t.authEnabled},
                        {"Smtp.UserName", &t.userName},
                        {"Smtp.Password", &t.password}});
  return query;
}

std::optional<KapiQuery> ftpQuery(const EventsActions::FtpTemplate& t) {
  if (t.enabled.empty()) return std::nullopt;
  auto query = KapiQuery::update();
  query.addForm("Ftp.Enabled", t.enabled);
  // Returning here also keeps the trickle settings below out of a request that switches FTP off.
  if (t.enabled != "1") return query;
  addNonEmpty(query, {{"Ftp.SecureEnabled", &t.secureEnabled},
                      {"Ftp.Server", &t.server},
                      {"Ftp.ServerPort", &t.serverPort},
                      {"Ftp.UserName", &t.userName},
                      {"Ftp.Password", &t.password},
                      {"Ftp.UploadPath", &t.uploadPath}});
  // The cap depends on two switches: with FTP on, trickleEnabled "1" and cap "64" send both
  // elements, trickleEnabled "0" sends its switch alone, and an empty trickleEnabled sends
  // neither, even when a cap is given.
  if (!t.trickleEnabled.empty()) {
    query.addForm("Network.Trickle.Enabled", t.trickleEnabled);
    if (t.trickleEnabled == "1" && !t.trickleCap.empty()) query.addForm("Network.Trickle.Cap", t.trickleCap);
  }
  return query;
}

std::optional<KapiQuery> cifsQuery(const EventsActions::CifsTemplate& t) {
  if (t.enabled.empty()) return std::nullopt;
  auto query = KapiQuery::update();
  query.addForm("Cifs.Enabled", t.enabled);
  if (t.enabled == "1")
    addNonEmpty(query, {{"Cifs.NetworkPath", &t.networkPath},
                        {"Cifs.Domain", &t.domain},
                        {"Cifs.UserName", &t.userName},
                        {"Cifs.Password", &t.password}});
  return query;
}

// Here absence is told by the optional and not by empty text, so an enabled that is present but
// empty is still sent. The prefix must bring its own dot: "2." gives "Record.2.Snapshot.Enabled",
// whereas recordElement takes the bare "2" and adds the dot itself.
std::optional<KapiQuery> snapshotQuery(const EventsActions::SnapshotTemplate& t, const std::string& prefix) {
  if (!t.enabled && !t.recordSource) return std::nullopt;
  auto query = KapiQuery::update();
  if (t.enabled) query.addForm("Record." + prefix + "Snapshot.Enabled", *t.enabled);
  // "Stream 6" is sent as 6. A number too large for 64 bits makes getApiNumber throw, which
  // guarded turns into a failure.
  if (t.recordSource)
    query.addForm("Record." + prefix + "Snapshot.StreamId", std::to_string(EventsActions::getApiNumber(*t.recordSource)));
  return query;
}

// One failure for every way a template can fail before sending, used by both guarded and
// sendTemplate.
Failure invalidParameter() { return Failure{FailureKind::badInput, "Invalid parameter"}; }

// The request of a template, built inside a guard: nothing to send, or any failure while building it,
// is "Invalid parameter".
template <class Build>
Result<KapiQuery> guarded(Build build) {
  // The build runs at once, before sendTemplate is entered, so the callers' lambdas may capture
  // their parameters by reference. Without the catch, an exception would leave the update method
  // itself instead of arriving as a failed result.
  try {
    std::optional<KapiQuery> query = build();
    if (query) return std::move(*query);
  } catch (const std::exception&) {
  }
  return invalidParameter();
}

// Sends a template's request and reads every key of the answer; a URL that cannot be made sends nothing.
// A bulk run judges each value of a template by whether the answer names it, so a value that the
// camera refuses fails alone: its error line is left out and the echoed values stay.
Pairs sendTemplate(CameraTarget camera, Result<KapiQuery> query) {
  // A failed build is passed on unchanged, so the query may be read below without another check.
  if (!query) co_return query.fault();
  std::string url;
  // Only the making of the URL is guarded. The camera's record is fetched inside the try, so a
  // camera without one ends here as well; the request itself is sent after the block.
  try {
    url = kapi::urlB3(camera.record(), camera.ip(), query.value());
  } catch (const std::exception&) {
    co_return invalidParameter();
  }
  FetchResult result = co_await kapi::fetchGet(camera.login(), std::move(url));
  // This reading mode differs from the one used by single updates: one refused setting must not
  // hide the settings that the camera took.
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::eachSetting);
}

}  // namespace

// The template is fully consumed while the arguments are evaluated; the coroutine receives the
// finished query and keeps no reference to it.
Pairs EventsActions::updateSMTPDetail(CameraTarget camera, SmtpTemplate smtp) {
  return sendTemplate(std::move(camera), guarded([&] { return smtpQuery(smtp); }));
}

Pairs EventsActions::updateFTPDetail(CameraTarget camera, FtpTemplate ftp) {
  return sendTemplate(std::move(camera), guarded([&] { return ftpQuery(ftp); }));
}

Pairs EventsActions::updateCIFSDetail(CameraTarget camera, CifsTemplate cifs) {
  return sendTemplate(std::move(camera), guarded([&] { return cifsQuery(cifs); }));
}

Pairs EventsActions::updateSnapshot(CameraTarget camera, SnapshotTemplate snapshot, std::string prefix) {
  return sendTemplate(std::move(camera), guarded([&] { return snapshotQuery(snapshot, prefix); }));
}

// Takes the first digit run wherever it stands: "Stream 6" gives 6, "a12b3" gives 12, and "-6"
// gives 6 because the sign is skipped like other text.
std::int64_t EventsActions::getApiNumber(std::string_view text) {
  // Compares with ASCII digits directly, so the result does not depend on the locale and
  // characters with negative values need no cast.
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t from = 0;
  while (from < text.size() && !isDigit(text[from])) ++from;
  if (from == text.size()) return 0;
  std::size_t to = from;
  while (to < text.size() && isDigit(text[to])) ++to;
  std::int64_t number = 0;
  // The range is bounded by pointers because a string_view need not end in a null. It holds at
  // least one digit and nothing else, so the only possible error is overflow, as with
  // 9223372036854775808.
  auto [end, ec] = std::from_chars(text.data() + from, text.data() + to, number);
  if (ec != std::errc()) throw std::out_of_range("The number in \"" + std::string(text) + "\" is too large");
  return number;
}

}  // namespace cvm
