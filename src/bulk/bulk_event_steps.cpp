// The Events menu: the e-mail, FTP and network-share targets, each sensor's snapshots and event
// recording, the event action sets and the alarm inputs and outputs, in that order, into the report's
// "events" section. Every step is awaited before the next; only the requests of one list step reach
// the camera together.
#include <string>

#include "bulk/bulk_event_api.hpp"
#include "bulk/bulk_run.hpp"

namespace cvm::bulk_steps {
namespace {

// Takes the keys from the answer itself, so a list entry without a key, which the answer leaves
// out, stores nothing. The steps below call this before they write their report entries.
void storeAll(BulkRun& run, const BulkStepAnswer& answer) {
  for (const auto& [key, accepted] : answer) run.store(key, accepted);
}

// The entries of the settings a detail step sent, in order.
void writeSent(const BulkRun& run, Json& where, const std::vector<BulkDetailSetting>& settings) {
  for (const auto& s : settings)
    if (s.sent) run.writeEntry(where, s.key, s.reportName, s.value);
}

// The record-settings entries of all sensors share the map "record", made on first use; an absent
// value writes nothing.
template <class T>
void addToReport(BulkRun& run, BulkList key, std::string_view reportName, const std::optional<T>& value) {
  // The test is for presence, not truth: an optional that holds false or 0 still gets its entry.
  if (!value) return;
  run.writeEntry(BulkRun::within(run.section("events"), "record"), key, reportName, *value);
}

// Entry i of a list goes into the map "<prefix><i>" under the key tag of key i; positions beyond the
// keys have no entry. `fresh` starts each map anew.
template <class Entry, class Value>
void writeList(BulkRun& run, const std::vector<Entry>& list, const std::vector<BulkList>& keys, std::string_view prefix,
               bool fresh, std::string_view reportName, Value value) {
  Json& events = run.section("events");
  for (std::size_t i = 0; i < list.size() && i < keys.size(); ++i) {
    const std::string name = std::string(prefix) + std::to_string(i + 1);
    // Only the first step of a group may pass true. The later steps add to the same map, and
    // starting it anew there would drop what the earlier ones wrote.
    if (fresh) events[name] = Json::object();
    run.writeEntry(BulkRun::within(events, name), keys[i], reportName, value(list[i]));
  }
}

using ActionStep = Task<BulkStepAnswer> (*)(const BulkRun&, const std::vector<EventActionsModel>&);

// One row of the action table: the step that sends a flag, the name it is reported under and a
// pointer to the member that holds it, so that one loop can serve all the flags.
struct ActionKind {
  ActionStep step;
  const char* reportName;
  bool EventActionsModel::*field;
};

Task<void> actionSteps(BulkRun& run, const std::vector<EventActionsModel>& actions) {
  // A row's position is also the kind number given to actionKeys, so the rows must stay in that
  // order, output at 0 to network share at 5. A row moved alone would report its flag under
  // another kind's keys.
  static const ActionKind kinds[] = {
      {&BulkEventApiAPI::updateActionOutput, "output", &EventActionsModel::output},
      {&BulkEventApiAPI::updateEventRecord, "recordEnabled", &EventActionsModel::recordEnabled},
      {&BulkEventApiAPI::updateActionSnapshot, "snapshotEnabled", &EventActionsModel::snapshotEnabled},
      {&BulkEventApiAPI::updateActionSmtp, "emailEnabled", &EventActionsModel::emailEnabled},
      {&BulkEventApiAPI::updateActionFtp, "ftpEnabled", &EventActionsModel::ftpEnabled},
      {&BulkEventApiAPI::updateActionCisf, "cifsEnabled", &EventActionsModel::cifsEnabled},
  };
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    const ActionKind& kind = kinds[k];
    BulkStepAnswer answer = co_await kind.step(run, actions);
    storeAll(run, answer);
    // With k at 0 the maps are created, and kinds 1 to 5 fill them further, so "action-1" ends up
    // with the six flags of the first entry. The lambda may hold kind by reference because
    // writeList runs it before returning.
    writeList(run, actions, BulkEventApiAPI::actionKeys(k), "action-", k == 0, kind.reportName,
              [&kind](const EventActionsModel& a) { return Json(a.*kind.field); });
  }
}

// The three input steps build up shared maps, "alarm-1" gathering inputList, normalState and
// action. The two output steps are both sent first, and their values are then reported in one
// loop, in separate maps.
Task<void> alarmSteps(BulkRun& run, const AlarmConfig& alarm) {
  using Api = BulkEventApiAPI;
  const auto& inputs = alarm.alarmInputConfig;
  BulkStepAnswer answer = co_await Api::updateAlarmInputEnabled(run, inputs);
  storeAll(run, answer);
  writeList(run, inputs, Api::inputEnabledKeys(), "alarm-", true, "inputList",
            [](const AlarmInputConfig& i) { return Json(i.enabled); });
  answer = co_await Api::updateAlarmInputNormal(run, inputs);
  storeAll(run, answer);
  writeList(run, inputs, Api::inputNormalKeys(), "alarm-", false, "normalState",
            [](const AlarmInputConfig& i) { return Json(i.normalState); });
  answer = co_await Api::updateAlarmInputAction(run, inputs);
  storeAll(run, answer);
  writeList(run, inputs, Api::inputActionKeys(), "alarm-", false, "action",
            [](const AlarmInputConfig& i) { return Json(i.action); });

  const auto& outputs = alarm.alarmOutputConfig;
  answer = co_await Api::updateAlarmOutputDuration(run, outputs);
  storeAll(run, answer);
  answer = co_await Api::updateAlarmOutputType(run, outputs);
  storeAll(run, answer);
  Json& events = run.section("events");
  // The bound looks at the duration keys alone, yet i also indexes the type keys, so there must be
  // at least as many type keys as duration keys.
  for (std::size_t i = 0; i < outputs.size() && i < Api::outputDurationKeys().size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // The assignment yields the element inside events, so the reference writes into the report
    // itself. For the first output this makes "AlarmTimeoutValue-1", and "AlarmTimeoutType-1"
    // follows below.
    Json& duration = events["AlarmTimeoutValue-" + n] = Json::object();
    run.writeEntry(duration, Api::outputDurationKeys()[i], "duration", outputs[i].duration);
    Json& type = events["AlarmTimeoutType-" + n] = Json::object();
    run.writeEntry(type, Api::outputTypeKeys()[i], "outputType", outputs[i].outputType);
  }
}

}  // namespace

// The run's data must hold an event part, since it is dereferenced without a test. A part that is
// absent or whose feature check fails sends no request and leaves no entries.
Task<void> eventsMenu(BulkRun& run) {
  using Api = BulkEventApiAPI;
  const BulkEventConfig& event = *run.data().event;
  const auto& features = event.managed_features;
  // Has to come before the steps: it replaces the whole section, so entries written earlier would
  // be lost.
  run.section("events") = Json::object();

  // The body dereferences smtp with no test of its own, so it relies on checkFeature answering
  // false when that part is absent. The same holds for the snapshot, record, action and alarm
  // parts.
  if (checkFeature(features, "SMTP", event.smtp)) {
    const BulkStepAnswer answer = co_await Api::updateSmtpDetail(run, *event.smtp);
    storeAll(run, answer);
    writeSent(run, run.section("events"), Api::smtpSettings(*event.smtp));
  }
  // Presence is tested here first, so checkFeature gets a plain true and is left to decide on the
  // feature alone.
  if (event.ftp && checkFeature(features, "FTP", true)) {
    const BulkStepAnswer answer = co_await Api::updateFtpDetail(run, *event.ftp);
    storeAll(run, answer);
    writeSent(run, run.section("events"), Api::ftpSettings(*event.ftp));
  }
  if (event.cifs && checkFeature(features, "CIFS", true)) {
    const BulkStepAnswer answer = co_await Api::updateCIFSDetail(run, *event.cifs);
    storeAll(run, answer);
    writeSent(run, run.section("events"), Api::cifsSettings(*event.cifs));
  }
  if (checkFeature(features, "Snapshot", event.snapshot)) {
    for (int sensor = 1; sensor <= 4; ++sensor) {
      const SnapshotModel* snapshot = event.snapshot->find(sensor);
      // A sensor without a stored part is passed over, not ended on: with parts for sensors 1 and
      // 3 only, the report gets "Sensor-1" and "Sensor-3".
      if (!snapshot) continue;
      const BulkStepAnswer answer = co_await Api::updateSnapshot(run, *snapshot, sensor);
      storeAll(run, answer);
      Json& map = run.section("events")["Sensor-" + std::to_string(sensor)] = Json::object();
      writeSent(run, map, Api::snapshotSettings(*snapshot, sensor, run.singleSensor()));
    }
  }
  if (checkFeature(features, "Record Settings", event.record_settings)) {
    for (int sensor = 1; sensor <= 4; ++sensor) {
      const RecordSettings* record = event.record_settings->find(sensor);
      if (!record) continue;
      const BulkStepAnswer answer = co_await Api::updateRecordSettings(run, *record, sensor);
      storeAll(run, answer);
      // The sensors write the same report names into one shared map, so their entries are told
      // apart by these per-sensor keys.
      const BulkRecordKeys keys = getBulkListKeysForSensor(sensor);
      addToReport(run, keys.enabled, "enableRecordingSettings", record->enable_event_record);
      addToReport(run, keys.source, "recordSource", record->record_source);
      addToReport(run, keys.pre, "preEvent", record->pre_event);
      addToReport(run, keys.post, "postEvent", record->post_event);
    }
  }
  if (checkFeature(features, "Event Actions", event.event_action)) co_await actionSteps(run, *event.event_action);
  if (checkFeature(features, "Alarm", event.alarm)) co_await alarmSteps(run, *event.alarm);
}

}  // namespace cvm::bulk_steps
