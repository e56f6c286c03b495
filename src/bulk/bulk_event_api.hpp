#pragma once
// The steps of the Events menu of a bulk run. Each sends one part of the template's events part
// through the events operations and answers, for each key it judged, whether the camera took that
// setting, in the order of its keys.
//
// List steps (event action sets, alarm inputs and outputs) send one request per list entry, all at
// once, and judge each entry by its own answer; entry k goes with key k, and an entry beyond the keys
// is sent but has no key. Detail steps (e-mail, FTP and network-share targets, the snapshots and event
// recording of one sensor) send one request and judge each setting they sent by whether the camera's
// answer names it; a step that fails outright (no stored record, a refused or missing value, no answer)
// answers false for every key it has.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bulk/bulk_run.hpp"
#include "util/runtime.hpp"

namespace cvm {

using BulkStepAnswer = std::vector<std::pair<BulkList, bool>>;

// One setting of a detail step: its key, the camera's name for it, and its report entry. `sent` says
// whether the step's request carries it; only such settings are judged and reported.
struct BulkDetailSetting {
  BulkList key;
  std::string setting;
  std::string reportName;
  Json value;
  bool sent = false;
};

class BulkEventApiAPI {
 public:
  // ---- list steps: the answer holds key k for entry k, for the entries that have a key ----
  static Task<BulkStepAnswer> updateActionOutput(const BulkRun& run, const std::vector<EventActionsModel>& actions);
  static Task<BulkStepAnswer> updateEventRecord(const BulkRun& run, const std::vector<EventActionsModel>& actions);
  static Task<BulkStepAnswer> updateActionSnapshot(const BulkRun& run, const std::vector<EventActionsModel>& actions);
  static Task<BulkStepAnswer> updateActionSmtp(const BulkRun& run, const std::vector<EventActionsModel>& actions);
  static Task<BulkStepAnswer> updateActionFtp(const BulkRun& run, const std::vector<EventActionsModel>& actions);
  static Task<BulkStepAnswer> updateActionCisf(const BulkRun& run, const std::vector<EventActionsModel>& actions);
  static Task<BulkStepAnswer> updateAlarmInputEnabled(const BulkRun& run, const std::vector<AlarmInputConfig>& inputs);
  static Task<BulkStepAnswer> updateAlarmInputNormal(const BulkRun& run, const std::vector<AlarmInputConfig>& inputs);
  static Task<BulkStepAnswer> updateAlarmInputAction(const BulkRun& run, const std::vector<AlarmInputConfig>& inputs);
  static Task<BulkStepAnswer> updateAlarmOutputDuration(const BulkRun& run, const std::vector<AlarmOutputConfig>& outputs);
  static Task<BulkStepAnswer> updateAlarmOutputType(const BulkRun& run, const std::vector<AlarmOutputConfig>& outputs);

  // ---- detail steps: the answer in the order of the settings ----
  static Task<BulkStepAnswer> updateSmtpDetail(const BulkRun& run, const SmtpModel& smtp);
  static Task<BulkStepAnswer> updateFtpDetail(const BulkRun& run, const FtpModel& ftp);
  static Task<BulkStepAnswer> updateCIFSDetail(const BulkRun& run, const CifsModel& cifs);
  static Task<BulkStepAnswer> updateSnapshot(const BulkRun& run, const SnapshotModel& snapshot, int sensor);
  static Task<BulkStepAnswer> updateRecordSettings(const BulkRun& run, const RecordSettings& record, int sensor);

  // The settings of each detail step, in order, with what its request carries. Passwords' report
  // values are kMaskedPassword.
  static std::vector<BulkDetailSetting> smtpSettings(const SmtpModel& smtp);
  static std::vector<BulkDetailSetting> ftpSettings(const FtpModel& ftp);
  static std::vector<BulkDetailSetting> cifsSettings(const CifsModel& cifs);
  static std::vector<BulkDetailSetting> snapshotSettings(const SnapshotModel& snapshot, int sensor, bool singleSensor);

  // The keys of the list steps, entry 1 first.
  static std::vector<BulkList> actionKeys(std::size_t kind);  // kind 0 output ... 5 network share
  static const std::vector<BulkList>& inputEnabledKeys();
  static const std::vector<BulkList>& inputNormalKeys();
  static const std::vector<BulkList>& inputActionKeys();
  static const std::vector<BulkList>& outputDurationKeys();
  static const std::vector<BulkList>& outputTypeKeys();

  // "" for a single-sensor camera, else the sensor number and "." ("2.").
  static std::string sensorPrefix(bool singleSensor, int sensor);
};

}  // namespace cvm
