/*
 * Sends the event settings of a template to the camera and answers each step with a list of keys,
 * each true or false. There are two paths. A list step turns every entry into a text, sends one
 * request per entry at the same time and judges each by whether the camera accepted it. A detail
 * step sends one request for a whole group and judges each setting by whether the answer names it.
 * Both get the camera from bulkCamera first, and without one every key they answer is false.
 * Several keys are computed from their position in BulkList, so the order of that enumeration
 * matters here.
 */
#include "bulk/bulk_event_api.hpp"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <optional>
#include <variant>

#include "bulk/bulk_step_camera.hpp"
#include "bulk/json_text.hpp"
#include "events/edge_recording.hpp"
#include "events/events_actions.hpp"

namespace cvm {
namespace {

using B = BulkList;

// Position of a key and back again. Arithmetic between the two is right only while the keys
// involved stay next to each other in BulkList, and keyAt does not check that the position names a
// key.
constexpr auto at(B key) { return static_cast<std::size_t>(key); }
constexpr B keyAt(std::size_t index) { return static_cast<B>(index); }

// The six keys of an event action set follow one another, set after set.
constexpr std::size_t kActionKinds = 6;
constexpr std::size_t kActionSets = 5;
// Pins the layout that actionKeys computes with: 5 places from the first key of a set to its last,
// 6 from one set to the next, and 6 * 5 - 1 = 29 from eventOutput1 to eventCifs5. A key inserted
// anywhere in that run stops the build instead of shifting results onto the wrong keys.
static_assert(at(B::eventCifs1) == at(B::eventOutput1) + 5 && at(B::eventOutput2) == at(B::eventOutput1) + kActionKinds &&
              at(B::eventCifs5) == at(B::eventOutput1) + kActionKinds * kActionSets - 1);
// A sensor's two snapshot keys follow one another, sensor after sensor.
static_assert(at(B::recordSnapshotStreamId) == at(B::recordSnapshotEnabled) + 1 &&
              at(B::s4recordSnapshotStreamId) == at(B::recordSnapshotEnabled) + 7);

// One request of a list step.
enum class EntryKind {
  // The first six must keep the order of the keys within an action set, because actionStep uses
  // their number as the offset: output is 0 and cifs is 5. The kinds after them take their keys
  // from fixed lists, so their numbers carry no meaning.
  output, record, snapshot, email, ftp, cifs, inputEnabled, inputNormal, inputAction, outputDuration, outputType
};

// Chooses the camera call for one entry. n is the number of the action, input or output counted
// from 1; the output call alone takes a further fixed "1" between the number and the value.
Task<Result<OrderedPairs>> send(EntryKind kind, CameraTarget camera, std::string n, std::string value) {
  switch (kind) {
    case EntryKind::output: return EventsActions::updateActionOutput(std::move(camera), n, "1", value);
    case EntryKind::record: return EventsActions::updateActionRecord(std::move(camera), n, value);
    case EntryKind::snapshot: return EventsActions::updateActionSnapshot(std::move(camera), n, value);
    case EntryKind::email: return EventsActions::updateActionSmtp(std::move(camera), n, value);
    case EntryKind::ftp: return EventsActions::updateActionFtp(std::move(camera), n, value);
    case EntryKind::cifs: return EventsActions::updateActionCisf(std::move(camera), n, value);
    case EntryKind::inputEnabled: return EventsActions::updateAlarmInputEnabled(std::move(camera), n, value);
    case EntryKind::inputNormal: return EventsActions::updateAlarmInputNormal(std::move(camera), n, value);
    case EntryKind::inputAction: return EventsActions::updateAlarmInputAction(std::move(camera), n, value);
    case EntryKind::outputDuration: return EventsActions::updateAlarmOutputDuration(std::move(camera), n, value);
    case EntryKind::outputType: return EventsActions::updateAlarmOutputTime(std::move(camera), n, value);
  }
  // Reached only with a value outside the enumeration, since every kind has its case. Called from
  // entryOutcome, the exception ends as a false entry.
  throw std::logic_error("unknown list step");
}

// One entry's outcome: whether the camera took the update. Never throws, so one failing entry leaves
// the others of its step alone.
Task<bool> entryOutcome(CameraTarget camera, EntryKind kind, std::string n, std::string value) {
  // The call is made inside the try as well as awaited there, so an exception from either becomes
  // false.
  try {
    Result<OrderedPairs> answer = co_await send(kind, std::move(camera), std::move(n), std::move(value));
    // Acceptance alone counts here; the pairs in the answer are not looked at, unlike in the
    // detail steps.
    co_return answer.isSuccess();
  } catch (const std::exception&) {
    co_return false;
  }
}

// Sends every entry at once (entry i as number i + 1) and waits for all; an entry without a value
// (one that could not be made) is false and not sent. Entry k answers key k.
Task<BulkStepAnswer> listStep(const BulkRun& run, EntryKind kind, std::vector<std::optional<std::string>> values,
                              std::vector<BulkList> keys) {
  // Everything starts as false, so a missing camera and an entry that was not sent need no
  // handling of their own.
  std::vector<bool> outcomes(values.size(), false);
  std::optional<CameraTarget> camera = co_await bulkCamera(run);
  if (camera) {
    // The entries run on this coroutine's own executor. Call is the type of such a deferred start,
    // taken from an expression inside decltype that is not evaluated, so it launches nothing.
    auto ex = co_await asio::this_coro::executor;
    using Call = decltype(asio::co_spawn(ex, entryOutcome(*camera, kind, {}, {}), asio::deferred));
    std::vector<Call> calls;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!values[i]) continue;
      // Deferred, so nothing runs until the group is awaited. The number comes from the place in
      // the list and not from the count of calls: with the values "1", none, "0", entries 1 and 3
      // are sent and positions holds 0 and 2.
      calls.push_back(asio::co_spawn(ex, entryOutcome(*camera, kind, std::to_string(i + 1), *values[i]), asio::deferred));
      positions.push_back(i);
    }
    // When no entry has a value there is nothing to wait for, and all outcomes remain false.
    if (!calls.empty()) {
      auto group = asio::experimental::make_parallel_group(std::move(calls));
      // Waits for every call, whatever the others return. Failures and results come in the order
      // of the calls, not in the order in which they finished.
      auto [order, failures, results] =
          co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      // Leads each call back to its entry: in the example above, the second call's result lands in
      // outcomes[2]. A non-null failure means that the call ended with an exception, so its result
      // is not used.
      for (std::size_t c = 0; c < positions.size(); ++c) outcomes[positions[c]] = !failures[c] && results[c];
    }
  }
  BulkStepAnswer answer;
  // Stops at the shorter list. Three actions answer only the first three of five keys, and an
  // entry beyond the last key is sent but has no key to report.
  for (std::size_t k = 0; k < keys.size() && k < outcomes.size(); ++k) answer.emplace_back(keys[k], outcomes[k]);
  co_return answer;
}


// Keeps one slot per entry in the list's order. A conversion that throws leaves an empty slot
// instead of dropping the entry, since listStep derives the number sent to the camera from the
// slot.
template <class Entry, class Value>
std::vector<std::optional<std::string>> valuesOf(const std::vector<Entry>& list, Value value) {
  std::vector<std::optional<std::string>> out;
  for (const Entry& entry : list) {
    try {
      out.emplace_back(value(entry));
    } catch (const std::exception&) {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

// The member pointer picks the switch to read and the kind picks both the request and the keys, so
// the two must belong together. Only the first six kinds are valid here.
Task<BulkStepAnswer> actionStep(const BulkRun& run, const std::vector<EventActionsModel>& actions, EntryKind kind,
                                bool EventActionsModel::*field) {
  auto values = valuesOf(actions, [field](const EventActionsModel& a) { return switchText(a.*field); });
  // This is a plain function that hands back listStep's task. The values and keys therefore go by
  // value, while run is held by reference and must outlive the task.
  return listStep(run, kind, std::move(values), BulkEventApiAPI::actionKeys(static_cast<std::size_t>(kind)));
}

// A detail step's answer: on an answer, each setting the request carried, true when the answer names
// it; without one (nothing sent, no reply, a refusal), every setting false.
BulkStepAnswer judge(const std::optional<Result<OrderedPairs>>& answer, const std::vector<BulkDetailSetting>& settings) {
  BulkStepAnswer out;
  // The order of the test matters: an empty optional has no isSuccess to ask, and value() below is
  // read only after a success.
  const bool answered = answer && answer->isSuccess();
  for (const auto& s : settings) {
    if (!answered) {
      out.emplace_back(s.key, false);
    } else if (s.sent) {
      const auto& pairs = answer->value();
      // Compares names only. If a request carried Smtp.Recipient and Smtp.Server and the answer
      // names just Smtp.Server, the server is true, the recipient false, and a setting that was
      // not carried gets no entry at all.
      const bool named = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == s.setting; });
      out.emplace_back(s.key, named);
    }
  }
  return out;
}

// Turns an exception from the awaited call into no answer, which judge treats like a refusal. The
// task is taken by value, so this frame owns it until it has finished.
Task<std::optional<Result<OrderedPairs>>> settle(Task<Result<OrderedPairs>> call) {
  try {
    Result<OrderedPairs> answer = co_await std::move(call);
    co_return answer;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The name is what judge looks for in the answer, and reportName is kept apart from it for the
// report. With secret set, the report value is the mask whatever the password is, even an empty
// one.
BulkDetailSetting setting(B key, std::string name, std::string reportName, const std::string& value, bool sent,
                          bool secret = false) {
  return {key, std::move(name), std::move(reportName), secret ? Json(kMaskedPassword) : Json(value), sent};
}

// The snapshot call needs the sensor's prefix beside its template, so the two travel together as
// one alternative of DetailRequest. RecordRequest does the same for recording.
struct SnapshotRequest {
  EventsActions::SnapshotTemplate snapshot;
  std::string prefix;
};
struct RecordRequest {
  EdgeRecording::RecordTemplate record;
  std::string prefix;
};
using DetailRequest = std::variant<EventsActions::SmtpTemplate, EventsActions::FtpTemplate, EventsActions::CifsTemplate,
                                   SnapshotRequest, RecordRequest>;

// Visitor for DetailRequest: the type held in the variant selects the camera call, and an
// alternative without an overload here does not compile. The contents are handed over with
// std::move, so a request can be sent once only.
struct SendDetail {
  CameraTarget camera;
  Task<Result<OrderedPairs>> operator()(EventsActions::SmtpTemplate& t) { return EventsActions::updateSMTPDetail(camera, std::move(t)); }
  Task<Result<OrderedPairs>> operator()(EventsActions::FtpTemplate& t) { return EventsActions::updateFTPDetail(camera, std::move(t)); }
  Task<Result<OrderedPairs>> operator()(EventsActions::CifsTemplate& t) { return EventsActions::updateCIFSDetail(camera, std::move(t)); }
  Task<Result<OrderedPairs>> operator()(SnapshotRequest& r) {
    return EventsActions::updateSnapshot(camera, std::move(r.snapshot), std::move(r.prefix));
  }
  Task<Result<OrderedPairs>> operator()(RecordRequest& r) {
    return EdgeRecording::updateRecordSettings(camera, std::move(r.record), std::move(r.prefix));
  }
};

// The settings and the request must come from the same model. The settings tell judge what the
// request is expected to carry, and nothing here compares the two.
Task<BulkStepAnswer> detailStep(const BulkRun& run, std::vector<BulkDetailSetting> settings, DetailRequest request) {
  std::optional<Result<OrderedPairs>> answer;
  std::optional<CameraTarget> camera = co_await bulkCamera(run);
  if (camera) {
    SendDetail send{std::move(*camera)};
    // The request and the visitor both live in this coroutine's frame until the answer has been
    // awaited, so the call may refer to them meanwhile.
    Task<Result<OrderedPairs>> call = std::visit(send, request);
    answer = co_await settle(std::move(call));
  }
  co_return judge(answer, settings);
}

}  // namespace

// Replaces an exception from run.camera() with an empty optional, so that a step can test for the
// camera and still answer all its keys.
Task<std::optional<CameraTarget>> bulkCamera(const BulkRun& run) {
  try {
    CameraTarget camera = co_await run.camera();
    co_return camera;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The dot belongs to the prefix, so names can be joined without a special case: sensor 2 gives
// "Record.2.Snapshot.Enabled", a single-sensor camera "Record.Snapshot.Enabled".
std::string BulkEventApiAPI::sensorPrefix(bool singleSensor, int sensor) {
  return singleSensor ? std::string() : std::to_string(sensor) + ".";
}

// Takes the same place in each of the five sets. Kind 5 gives the positions 5, 11, 17, 23 and 29
// after eventOutput1, the last being eventCifs5. A kind of 6 or more would run into the next set.
std::vector<BulkList> BulkEventApiAPI::actionKeys(std::size_t kind) {
  std::vector<BulkList> keys;
  for (std::size_t set = 0; set < kActionSets; ++set) keys.push_back(keyAt(at(B::eventOutput1) + set * kActionKinds + kind));
  return keys;
}
// Named one by one, so these keys need not be neighbours in BulkList. The list is static and the
// reference stays valid; listStep takes its own copy. The same holds for the four lists below.
const std::vector<BulkList>& BulkEventApiAPI::inputEnabledKeys() {
  static const std::vector<BulkList> keys{B::alarmInputEnable1, B::alarmInputEnable2};
  return keys;
}
const std::vector<BulkList>& BulkEventApiAPI::inputNormalKeys() {
  static const std::vector<BulkList> keys{B::alarmInputNormal1, B::alarmInputNormal2};
  return keys;
}
const std::vector<BulkList>& BulkEventApiAPI::inputActionKeys() {
  static const std::vector<BulkList> keys{B::alarmInputAction1, B::alarmInputAction2};
  return keys;
}
const std::vector<BulkList>& BulkEventApiAPI::outputDurationKeys() {
  static const std::vector<BulkList> keys{B::alarmOutputDuration1, B::alarmOutputDuration2};
  return keys;
}
const std::vector<BulkList>& BulkEventApiAPI::outputTypeKeys() {
  static const std::vector<BulkList> keys{B::alarmOutputType1, B::alarmOutputType2};
  return keys;
}

// ---- list steps ----

Task<BulkStepAnswer> BulkEventApiAPI::updateActionOutput(const BulkRun& run, const std::vector<EventActionsModel>& a) {
  // The kind and the member must match, here and in the five steps below: a wrong pair would send
  // one switch and record it under another's key.
  return actionStep(run, a, EntryKind::output, &EventActionsModel::output);
}
Task<BulkStepAnswer> BulkEventApiAPI::updateEventRecord(const BulkRun& run, const std::vector<EventActionsModel>& a) {
  return actionStep(run, a, EntryKind::record, &EventActionsModel::recordEnabled);
}
Task<BulkStepAnswer> BulkEventApiAPI::updateActionSnapshot(const BulkRun& run, const std::vector<EventActionsModel>& a) {
  return actionStep(run, a, EntryKind::snapshot, &EventActionsModel::snapshotEnabled);
}
Task<BulkStepAnswer> BulkEventApiAPI::updateActionSmtp(const BulkRun& run, const std::vector<EventActionsModel>& a) {
  return actionStep(run, a, EntryKind::email, &EventActionsModel::emailEnabled);
}
Task<BulkStepAnswer> BulkEventApiAPI::updateActionFtp(const BulkRun& run, const std::vector<EventActionsModel>& a) {
  return actionStep(run, a, EntryKind::ftp, &EventActionsModel::ftpEnabled);
}
Task<BulkStepAnswer> BulkEventApiAPI::updateActionCisf(const BulkRun& run, const std::vector<EventActionsModel>& a) {
  return actionStep(run, a, EntryKind::cifs, &EventActionsModel::cifsEnabled);
}

// An input is addressed by its place in the list, so the first entry is input 1. With two keys per
// step, only the first two inputs have a result.
Task<BulkStepAnswer> BulkEventApiAPI::updateAlarmInputEnabled(const BulkRun& run, const std::vector<AlarmInputConfig>& inputs) {
  auto values = valuesOf(inputs, [](const AlarmInputConfig& i) { return switchText(i.enabled); });
  return listStep(run, EntryKind::inputEnabled, std::move(values), inputEnabledKeys());
}
Task<BulkStepAnswer> BulkEventApiAPI::updateAlarmInputNormal(const BulkRun& run, const std::vector<AlarmInputConfig>& inputs) {
  auto values = valuesOf(inputs, [](const AlarmInputConfig& i) { return i.normalState; });
  return listStep(run, EntryKind::inputNormal, std::move(values), inputNormalKeys());
}
Task<BulkStepAnswer> BulkEventApiAPI::updateAlarmInputAction(const BulkRun& run, const std::vector<AlarmInputConfig>& inputs) {
  // "Fault action 12" names action 12; a number too large for the camera is no value at all.
  auto values = valuesOf(inputs, [](const AlarmInputConfig& i) { return std::to_string(EventsActions::getApiNumber(i.action)); });
  return listStep(run, EntryKind::inputAction, std::move(values), inputActionKeys());
}
// Duration and type are separate steps with separate keys, so the camera may take one and refuse
// the other for the same output.
Task<BulkStepAnswer> BulkEventApiAPI::updateAlarmOutputDuration(const BulkRun& run,
                                                                const std::vector<AlarmOutputConfig>& outputs) {
  auto values = valuesOf(outputs, [](const AlarmOutputConfig& o) { return realText(o.duration); });
  return listStep(run, EntryKind::outputDuration, std::move(values), outputDurationKeys());
}
Task<BulkStepAnswer> BulkEventApiAPI::updateAlarmOutputType(const BulkRun& run, const std::vector<AlarmOutputConfig>& outputs) {
  auto values = valuesOf(outputs, [](const AlarmOutputConfig& o) { return o.outputType; });
  return listStep(run, EntryKind::outputType, std::move(values), outputTypeKeys());
}

// ---- detail steps ----

std::vector<BulkDetailSetting> BulkEventApiAPI::smtpSettings(const SmtpModel& m) {
  // Only the exact text "1" counts as on. With mail off no setting is marked as sent, so an
  // accepted request answers no key, while a failed one still makes all seven false. The switch
  // itself has no key here, unlike those of FTP and CIFS.
  const bool on = m.smtpEnabled == "1";
  return {
      setting(B::smtpRecipient, "Smtp.Recipient", "smtpRecipient", m.smtpRecipient, on && !m.smtpRecipient.empty()),
      setting(B::smtpSender, "Smtp.Sender", "smtpSender", m.smtpSender, on && !m.smtpSender.empty()),
      setting(B::smtpServerPort, "Smtp.ServerPort", "smtpServerPort", m.smtpServerPort, on && !m.smtpServerPort.empty()),
      setting(B::smtpServer, "Smtp.Server", "smtpServer", m.smtpServer, on && !m.smtpServer.empty()),
      setting(B::smtpAuthEnabled, "Smtp.AuthEnabled", "smtpAuthEnabled", m.smtpAuthEnabled,
              on && !m.smtpAuthEnabled.empty()),
      setting(B::smtpUserName, "Smtp.UserName", "smtpUserName", m.smtpUserName, on && !m.smtpUserName.empty()),
      setting(B::smtpPassword, "Smtp.Password", "smtpPassword", m.smtpPassword, on && !m.smtpPassword.empty(), true),
  };
}

std::vector<BulkDetailSetting> BulkEventApiAPI::ftpSettings(const FtpModel& m) {
  // With FTP off, only Ftp.Enabled is expected in the answer, provided that its text is not empty.
  const bool on = m.ftpEnabled == "1";
  // The cap hangs on three conditions: FTP on, trickle "1" and a cap that is not empty. With
  // trickle "0" and a cap of "500", the trickle switch is expected in the answer and the cap is
  // not.
  const bool trickle = on && !m.networkTrickleEnabled.empty();
  return {
      setting(B::ftpEnabled, "Ftp.Enabled", "ftpEnabled", m.ftpEnabled, !m.ftpEnabled.empty()),
      setting(B::ftpSecureEnabled, "Ftp.SecureEnabled", "ftpSecureEnabled", m.ftpSecureEnabled,
              on && !m.ftpSecureEnabled.empty()),
      setting(B::ftpServer, "Ftp.Server", "ftpServer", m.ftpServer, on && !m.ftpServer.empty()),
      setting(B::ftpServerPort, "Ftp.ServerPort", "ftpServerPort", m.ftpServerPort, on && !m.ftpServerPort.empty()),
      setting(B::ftpUserName, "Ftp.UserName", "ftpUserName", m.ftpUserName, on && !m.ftpUserName.empty()),
      setting(B::ftpPassword, "Ftp.Password", "ftpPassword", m.ftpPassword, on && !m.ftpPassword.empty(), true),
      setting(B::ftpUploadPath, "Ftp.UploadPath", "ftpUploadPath", m.ftpUploadPath, on && !m.ftpUploadPath.empty()),
      setting(B::networkTrickleEnabled, "Network.Trickle.Enabled", "ftpNetworkTrickleEnabled", m.networkTrickleEnabled,
              trickle),
      setting(B::networkTrickleCap, "Network.Trickle.Cap", "ftpNetworkTrickleCap", m.networkTrickleCap,
              trickle && m.networkTrickleEnabled == "1" && !m.networkTrickleCap.empty()),
  };
}

std::vector<BulkDetailSetting> BulkEventApiAPI::cifsSettings(const CifsModel& m) {
  // As for FTP, the switch is expected whenever it has a text, the other settings only when it is
  // "1".
  const bool on = m.cifsEnabled == "1";
  return {
      setting(B::cifsEnabled, "Cifs.Enabled", "cifsEnabled", m.cifsEnabled, !m.cifsEnabled.empty()),
      setting(B::cifsNetworkPath, "Cifs.NetworkPath", "cifsNetworkPath", m.cifsNetworkPath,
              on && !m.cifsNetworkPath.empty()),
      setting(B::cifsDomain, "Cifs.Domain", "cifsDomain", m.cifsDomain, on && !m.cifsDomain.empty()),
      setting(B::cifsUserName, "Cifs.UserName", "cifsUserName", m.cifsUserName, on && !m.cifsUserName.empty()),
      setting(B::cifsPassword, "Cifs.Password", "cifsPassword", m.cifsPassword, on && !m.cifsPassword.empty(), true),
  };
}

std::vector<BulkDetailSetting> BulkEventApiAPI::snapshotSettings(const SnapshotModel& m, int sensor, bool singleSensor) {
  const std::string prefix = sensorPrefix(singleSensor, sensor);
  // Two keys per sensor: sensor 3 starts 2 * 2 = 4 places after recordSnapshotEnabled, with its
  // stream one further on. The sensor must be 1 to 4, the range whose layout is checked at compile
  // time.
  const B enabled = keyAt(at(B::recordSnapshotEnabled) + 2 * static_cast<std::size_t>(sensor - 1));
  const B stream = keyAt(at(enabled) + 1);
  // Presence decides here, not content: a value that is present but empty still counts as sent,
  // whereas the mail, FTP and CIFS settings treat an empty text as not sent.
  return {
      setting(enabled, "Record." + prefix + "Snapshot.Enabled", "snapshotEnable", m.snapshotEnable.value_or(""),
              m.snapshotEnable.has_value()),
      setting(stream, "Record." + prefix + "Snapshot.StreamId", "recordSource", m.record_source.value_or(""),
              m.record_source.has_value()),
  };
}

Task<BulkStepAnswer> BulkEventApiAPI::updateSmtpDetail(const BulkRun& run, const SmtpModel& m) {
  // Filled by position, so the order is that of SmtpTemplate's members and differs from the order
  // in smtpSettings.
  EventsActions::SmtpTemplate t{m.smtpEnabled, m.smtpRecipient,   m.smtpSender,   m.smtpServerPort,
                                m.smtpServer,  m.smtpAuthEnabled, m.smtpUserName, m.smtpPassword};
  // The settings and the template are both built from m before the task is returned, so afterwards
  // only run has to stay alive.
  return detailStep(run, smtpSettings(m), std::move(t));
}

Task<BulkStepAnswer> BulkEventApiAPI::updateFtpDetail(const BulkRun& run, const FtpModel& m) {
  // Every field is passed on, including those that ftpSettings marks as not sent.
  EventsActions::FtpTemplate t{m.ftpEnabled,    m.ftpSecureEnabled, m.ftpServer,
                               m.ftpServerPort, m.ftpUserName,      m.ftpPassword,
                               m.ftpUploadPath, m.networkTrickleEnabled, m.networkTrickleCap};
  return detailStep(run, ftpSettings(m), std::move(t));
}

Task<BulkStepAnswer> BulkEventApiAPI::updateCIFSDetail(const BulkRun& run, const CifsModel& m) {
  EventsActions::CifsTemplate t{m.cifsEnabled, m.cifsNetworkPath, m.cifsDomain, m.cifsUserName, m.cifsPassword};
  return detailStep(run, cifsSettings(m), std::move(t));
}

Task<BulkStepAnswer> BulkEventApiAPI::updateSnapshot(const BulkRun& run, const SnapshotModel& m, int sensor) {
  // The prefix is made from the same sensor and camera kind as in snapshotSettings; if they
  // differed, judge would look for names that the request never used.
  SnapshotRequest request{{m.snapshotEnable, m.record_source}, sensorPrefix(run.singleSensor(), sensor)};
  return detailStep(run, snapshotSettings(m, sensor, run.singleSensor()), std::move(request));
}

Task<BulkStepAnswer> BulkEventApiAPI::updateRecordSettings(const BulkRun& run, const RecordSettings& m, int sensor) {
  const std::string prefix = sensorPrefix(run.singleSensor(), sensor);
  const BulkRecordKeys keys = getBulkListKeysForSensor(sensor);
  // The camera takes all four together or none: a value that is absent sends nothing.
  std::vector<BulkDetailSetting> settings{
      {keys.enabled, "Record." + prefix + "Enabled", {}, {}, true},
      {keys.source, "Record." + prefix + "StreamId", {}, {}, true},
      {keys.pre, "Record." + prefix + "Duration.Pre", {}, {}, true},
      {keys.post, "Record." + prefix + "Duration.Post", {}, {}, true},
  };
  // Uses the same prefix as the four names above, so the answer can be matched to them. All four
  // are marked as sent without a look at their values, so when no answer comes all four keys are
  // false.
  RecordRequest request{{m.enable_event_record, m.record_source, m.pre_event, m.post_event}, prefix};
  return detailStep(run, std::move(settings), std::move(request));
}

}  // namespace cvm
