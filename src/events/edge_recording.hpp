#pragma once
// Event recording on the camera's memory card: what is recorded, from which stream, for how long
// around an event, the offline recording's monitored address, and the card itself.
#include <optional>
#include <string>
#include <vector>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

// The camera's whole answer to an update, as text.
struct CameraAnswer {
  std::string data;
};
// The names of the streams from which a record source is chosen ("Stream 5"), without repeats.
struct StreamList {
  std::vector<std::string> streams;
};
// Whether the camera took a memory-card command.
struct CardCommand {
  bool isSuccess = false;
};

Reply toReply(const Result<CameraAnswer>& result);  // 200 {"status": true, "data": <answer>}
Reply toReply(const Result<StreamList>& result);    // 200 {"status": true, "streams": [...]}
Reply toReply(const Result<CardCommand>& result);   // 200 {"status": true, "is_success": <bool>}

namespace events {
// The readers of the camera's replies (pure, so that they can be fuzzed). Stream names from the
// record group's keys ("Stream.5.x" -> "Stream 5"); a key without a stream number fails the list. A
// line that begins "[Error" (a stream the camera lacks) is passed over, so a reply of such lines
// alone is the empty list.
Result<StreamList> streamList(const FetchResult& result);
// The card's status: pairs separated by ","; a piece is used only when it splits at "=" into exactly
// two parts; a repeated key keeps its first place and takes the later value.
Result<OrderedPairs> cardStatus(const FetchResult& result);
// A card command succeeded only when the answer, trimmed, or one whole line of it is "OK".
Result<CardCommand> cardCommand(const FetchResult& result);
}  // namespace events

class EdgeRecording {
 public:
  // Image source identifiers ("imageSourceId") go into element names unchanged: "" leaves the source
  // out (Record.Enabled), "2" gives Record.2.Enabled.

  static Task<Result<OrderedPairs>> getStreamCount(CameraTarget camera);
  // Record.Backfill.Monitored.Enabled and .IPAddress only.
  static Task<Result<OrderedPairs>> getOfflineRecordSetting(CameraTarget camera);
  static Task<Result<OrderedPairs>> upDatePostEvent(CameraTarget camera, std::string value, std::string imageSourceId);
  static Task<Result<OrderedPairs>> upDatePreEvent(CameraTarget camera, std::string value, std::string imageSourceId);
  static Task<Result<OrderedPairs>> upDateEnableEventRecord(CameraTarget camera, std::string enabled,
                                                            std::string imageSourceId);
  static Task<Result<CameraAnswer>> updateMonitoredIPAddress(CameraTarget camera, std::string address);
  // The four streams of the image source ("2": 5 to 8, "3": 9 to 12, "4": 13 to 16, else 1 to 4).
  static Task<Result<StreamList>> getRecordSourceData(CameraTarget camera, std::string imageSourceId);
  // source_record and record_status must be whole numbers (throws std::invalid_argument before
  // anything is sent otherwise); the camera gets them in plain decimal.
  static Task<Result<OrderedPairs>> updateRecordSourceStatus(CameraTarget camera, std::string sourceRecord,
                                                             std::string imageSourceId);
  // "Record.Enabled" only, whatever the image source.
  static Task<Result<OrderedPairs>> updateRecordStatus(CameraTarget camera, std::string recordStatus,
                                                       std::string imageSourceId);
  // Group Record[.<id>], keys without their image source number.
  static Task<Result<OrderedPairs>> getRecordStatus1(CameraTarget camera, std::string imageSourceId);
  // Group Record, keys as the camera names them.
  static Task<Result<OrderedPairs>> getRecordStatus(CameraTarget camera);

  // A template's event recording of one image source, in one request (bulk runs). prefix: "" or an
  // image source number followed by "." ("2."). A field that is absent is "Invalid parameter", and
  // nothing is sent. Every key of the camera's answer, read as the template setters of the events
  // targets read theirs: a refused value is missing, the others stay.
  struct RecordTemplate {
    std::optional<bool> enableEventRecord;
    std::optional<std::string> recordSource, preEvent, postEvent;
  };
  static Task<Result<OrderedPairs>> updateRecordSettings(CameraTarget camera, RecordTemplate settings,
                                                         std::string prefix);

  // ---- the memory card ("imageSourceId" is the camera's StorageId; "" sends none) ----
  // Every pair of the card's status (pairs separated by ",").
  static Task<Result<OrderedPairs>> getSDCardStatus(CameraTarget camera, std::string imageSourceId);
  static Task<Result<CardCommand>> mountMemoryCard(CameraTarget camera, std::string imageSourceId);
  static Task<Result<CardCommand>> unmountMemoryCard(CameraTarget camera, std::string imageSourceId);
  static Task<Result<CardCommand>> formatMemoryCard(CameraTarget camera, std::string imageSourceId);
};

}  // namespace cvm
