/*
 * Reads and changes a camera's audio settings over its HTTP interface. Both getAudioOutput and
 * getAudioInput send changes, through the one update() that differs only in key prefix;
 * getAudioData is the read. The stream switch has one of two keys, so update() and getAudioData
 * may first ask the camera which one applies, at the cost of another request.
 */
#include "video/audio.hpp"

#include "core/camera/camera_setting_ops.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

constexpr const char* kStream9 = "Stream.9.Audio.Enabled";
constexpr const char* kStream1 = "Stream.1.Audio.Enabled";

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

Task<FetchResult> sendAudio(const CameraTarget& camera, const KapiQuery& query) {
  FetchResult result = co_await kapi::fetchGet(camera.login(), kapi::urlB3(camera.record(), camera.ip(), query));
  co_return result;
}

// "Audio.Out" or "Audio.In": the pairs that are given, the stream-audio switch first.
Task<Result<OrderedPairs>> update(CameraTarget camera, AudioChange change, std::string_view prefix) {
  auto query = KapiQuery::update();
  bool any = false;
  auto add = [&](const std::string& key, const std::optional<std::string>& value) {
    if (!given(value)) return;
    query.add(key, *value);
    any = true;
  };
  // The key is looked up only when the switch itself is to be changed. A key given without a
  // switch value adds nothing to the query and does not count as a change.
  if (given(change.audioEnabled)) {
    // The browser names the key it read from /api/getAudioData; without one, it is found the same way.
    std::string key;
    if (given(change.audioStreamKey)) key = *change.audioStreamKey;
    else key = co_await Audio::_getAudioStreamKey(camera);
    add(key, change.audioEnabled);
  }
  const std::string p(prefix);
  add(p + ".Enabled", change.enabled);
  add(p + ".Source", change.source);
  add(p + ".Volume", change.volume);
  if (!any) co_return Result<OrderedPairs>::failure("Invalid parameter", FailureKind::badInput);
  FetchResult result = co_await sendAudio(camera, query);
  co_return kapi::echoedValues(std::move(result));
}

}  // namespace

Task<std::string> Audio::_getAudioStreamKey(const CameraTarget& camera) {
  FetchResult result = co_await sendAudio(camera, KapiQuery::read("Stream"));
  // A plain text search of the whole reply, not a parse: the key counts as present wherever it
  // appears, whatever its value.
  co_return result.isSuccess() && result.value().find(kStream9) != std::string::npos ? kStream9 : kStream1;
}

// Not a coroutine itself: it hands its arguments to update(), which keeps the prefix only as a
// view, so the prefix must be a string that outlives the task, as this literal does.
Task<Result<OrderedPairs>> Audio::getAudioOutput(CameraTarget camera, AudioChange change) {
  return update(std::move(camera), std::move(change), "Audio.Out");
}

Task<Result<OrderedPairs>> Audio::getAudioInput(CameraTarget camera, AudioChange change) {
  return update(std::move(camera), std::move(change), "Audio.In");
}

Task<Result<OrderedPairs>> Audio::getAudioData(CameraTarget camera) {
  const std::string streamKey = co_await _getAudioStreamKey(camera);
  auto query = KapiQuery("element.cgi");
  // The group parameter is sent twice on purpose, so one request covers the Audio group and the
  // single stream switch.
  query.add("action", "explain").add("group", "Audio").add("group", streamKey);
  const KeySet keys{streamKey,         "Audio.In.Enabled", "Audio.Out.Enabled",      "Audio.In.Source",
                    "Audio.Out.Source", "Audio.In.Volume",  "Audio.Out.Volume",       "Audio.In.Source.Valid",
                    "Audio.Out.Source.Valid"};
  FetchResult result = co_await sendAudio(camera, query);
  co_return co_await kapi::keyValuesOf(std::move(result), keys);
}

}  // namespace cvm
