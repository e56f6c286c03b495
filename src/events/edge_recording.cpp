/*
 * Turns recording and memory-card operations into camera CGI queries and the answers into typed
 * results. A method builds its KapiQuery, awaits the send and hands the FetchResult to a reader
 * such as streamList, cardStatus or cardCommand; simple updates and card commands go through a
 * shared helper instead. Camera failures travel inside Result as a fault, and the toReply
 * overloads turn a finished Result into the JSON reply. The only state kept between calls is
 * constant: key sets and one key normaliser.
 */
#include "events/edge_recording.hpp"

#include <charconv>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/camera/camera_reply.hpp"
#include "events/event_requests.hpp"
#include "util/text_codec.hpp"

namespace cvm {

Reply toReply(const Result<CameraAnswer>& result) {
  if (result.isError()) return failureReply(result.fault());
  return successReply(Json{{"data", result.value().data}});
}

Reply toReply(const Result<StreamList>& result) {
  if (result.isError()) return failureReply(result.fault());
  return successReply(Json{{"streams", result.value().streams}});
}

// A command that the camera answered without "OK" still becomes a success reply, with is_success
// false. Only a fault becomes a failure reply, so callers must look at both.
Reply toReply(const Result<CardCommand>& result) {
  if (result.isError()) return failureReply(result.fault());
  return successReply(Json{{"is_success", result.value().isSuccess}});
}

namespace {

using namespace events;

// An optional sign and decimal digits, nothing else, within 64 bits.
long long wholeNumber(const std::string& text) {
  std::string_view digits = text;
  // from_chars takes a minus sign but no plus, so the plus is removed by hand. "+7" gives 7, while
  // "+-7" would then parse as -7 and is refused below. Empty text, spaces, trailing characters and
  // values beyond 64 bits throw too.
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  long long number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || (plus && digits.starts_with('-')))
    throw std::invalid_argument("Not a whole number: " + text);
  return number;
}

template <class F>
void forEachPiece(std::string_view body, char separator, F&& f) {
  // Empty pieces are passed on: "a,,b" gives three pieces, an empty body gives one, and a trailing
  // separator adds an empty last one. The callbacks must therefore cope with empty text. They
  // cannot stop the loop either.
  while (true) {
    auto at = body.find(separator);
    f(body.substr(0, at));
    if (at == std::string_view::npos) break;
    body.remove_prefix(at + 1);
  }
}

Failure badFormat(const std::string& text) { return Failure{FailureKind::unreadableReply, "Invalid data format: " + text}; }

}  // namespace

namespace events {

Result<StreamList> streamList(const FetchResult& result) {
  if (result.isError()) return result.fault();
  StreamList list;
  std::unordered_set<std::string> seen;
  std::optional<Failure> failure;
  forEachPiece(result.value(), '\n', [&](std::string_view line) {
    // Once a failure is set, the remaining lines are skipped here because forEachPiece has no
    // early exit. The first bad key is therefore the one reported.
    if (failure || text::trim(line).empty() || line.starts_with("[Error")) return;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) return;
    std::string_view key = text::trim(line.substr(0, eq));
    auto dot = key.find('.');
    if (dot == std::string_view::npos) {
      // A key without a dot fails the whole list, whereas a line without exactly one "=" is merely
      // skipped.
      failure = badFormat("No stream number in \"" + std::string(key) + "\"");
      return;
    }
    // The name is made from the first two parts of the key: "Stream.5.Enabled" leaves "5.Enabled",
    // then "5", and gives "Stream 5". The value after "=" is not used.
    std::string_view second = key.substr(dot + 1);
    second = second.substr(0, second.find('.'));
    std::string name = std::string(key.substr(0, dot)) + " " + std::string(second);
    // The set decides whether a name is new and the vector keeps the order of first appearance.
    // insert copies the name, so it can still be moved afterwards.
    if (seen.insert(name).second) list.streams.push_back(std::move(name));
  });
  if (failure) return *failure;
  return list;
}

// The card's status: pairs separated by ","; a piece is used only when it splits at "=" into exactly
// two parts; a repeated key keeps its first place and takes the later value.
Result<OrderedPairs> cardStatus(const FetchResult& result) {
  const FetchResult read = kapi::judgeReply(result, kapi::ReplyTo::read);
  if (read.isError()) return read.fault();
  OrderedPairs pairs;
  std::unordered_map<std::string, std::size_t> position;
  forEachPiece(read.value(), ',', [&](std::string_view piece) {
    if (text::trim(piece).empty()) return;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) return;
    std::string key(text::trim(piece.substr(0, eq)));
    std::string value(text::trim(piece.substr(eq + 1)));
    // The map stores an index, not a pointer, because the vector may move its elements as it
    // grows. For "a=1,b=2,a=3" the third piece finds index 0, so the result is a=3, b=2.
    // try_emplace copies the key, which leaves it usable for the pair.
    auto [it, fresh] = position.try_emplace(key, pairs.size());
    if (fresh) pairs.emplace_back(std::move(key), std::move(value));
    else pairs[it->second].second = std::move(value);
  });
  return pairs;
}

// A command succeeded only when the answer, trimmed, or one whole line of it is "OK": a word that
// merely holds "OK" ("NOK", "NOT OK") is no success.
Result<CardCommand> cardCommand(const FetchResult& result) {
  // The answer's text is read only after this check, since a failed fetch has no value to search.
  Result<Done> ok = kapi::accepted(result);
  if (!ok) return ok.fault();
  bool success = false;
  forEachPiece(result.value(), '\n', [&](std::string_view line) { success = success || text::trim(line) == "OK"; });
  return CardCommand{success};
}

}  // namespace events

namespace {

using namespace events;

// An empty image source id leaves StorageId out of the query altogether instead of sending it
// empty.
KapiQuery storage(kapi::Literal action, const std::string& imageSourceId) {
  auto query = KapiQuery("storage.cgi").add("action", action.text());
  if (!imageSourceId.empty()) query.add("StorageId", imageSourceId);
  return query;
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended. Callers pass temporaries, and references to those would dangle.
Task<Result<CardCommand>> sendCardCommand(CameraTarget camera, KapiQuery query) {
  FetchResult result = co_await sendB1(camera, query);
  co_return cardCommand(result);
}

}  // namespace

Task<Result<OrderedPairs>> EdgeRecording::getStreamCount(CameraTarget camera) {
  const auto query = KapiQuery::read("Stream.count");
  FetchResult result = co_await sendB1(camera, query);
  co_return co_await kapi::keyValuesOf(std::move(result));
}

Task<Result<OrderedPairs>> EdgeRecording::getOfflineRecordSetting(CameraTarget camera) {
  static const KeySet keys{"Record.Backfill.Monitored.Enabled", "Record.Backfill.Monitored.IPAddress"};
  const auto query = KapiQuery::read("Record.Backfill.Monitored");
  FetchResult result = co_await sendB1(camera, query);
  co_return co_await kapi::keyValuesOf(std::move(result), keys);
}

// This is a plain function, not a coroutine: it builds the element name at once and returns the
// task of updateOne. The value is passed on as text without a number check, unlike in
// updateRecordSourceStatus.
Task<Result<OrderedPairs>> EdgeRecording::upDatePostEvent(CameraTarget camera, std::string value, std::string imageSourceId) {
  return updateOne(std::move(camera), recordElement(imageSourceId, "Duration.Post"), std::move(value));
}

Task<Result<OrderedPairs>> EdgeRecording::upDatePreEvent(CameraTarget camera, std::string value, std::string imageSourceId) {
  return updateOne(std::move(camera), recordElement(imageSourceId, "Duration.Pre"), std::move(value));
}

Task<Result<OrderedPairs>> EdgeRecording::upDateEnableEventRecord(CameraTarget camera, std::string enabled,
                                                                  std::string imageSourceId) {
  return updateOne(std::move(camera), recordElement(imageSourceId, "Enabled"), std::move(enabled));
}

Task<Result<CameraAnswer>> EdgeRecording::updateMonitoredIPAddress(CameraTarget camera, std::string address) {
  const auto query = KapiQuery::update().add("Record.Backfill.Monitored.IPAddress", address);
  FetchResult result = co_await sendB1(camera, query);
  Result<Done> ok = kapi::accepted(result);
  if (!ok) co_return ok.fault();
  // The text is moved out of the result, so this must stay the last use of it.
  co_return CameraAnswer{std::move(result).value()};
}

Task<Result<StreamList>> EdgeRecording::getRecordSourceData(CameraTarget camera, std::string imageSourceId) {
  // Each image source has a block of four streams: "2" starts at 5, "3" at 9 and "4" at 13. Any
  // other id, the empty one included, reads streams 1 to 4.
  int first = 1;
  if (imageSourceId == "2") first = 5;
  else if (imageSourceId == "3") first = 9;
  else if (imageSourceId == "4") first = 13;
  auto query = KapiQuery::read("Stream." + std::to_string(first) + ".Enabled");
  // The first stream is named by read itself and the other three are added as further groups, so
  // one request covers the block. For source "2" these are 6, 7 and 8.
  for (int k = first + 1; k < first + 4; ++k) query.add("group", "Stream." + std::to_string(k) + ".Enabled");
  FetchResult result = co_await sendB1(camera, query);
  co_return streamList(result);
}

Task<Result<OrderedPairs>> EdgeRecording::updateRecordSourceStatus(CameraTarget camera, std::string sourceRecord,
                                                                   std::string imageSourceId) {
  // Parsing the text and writing it again sends a plain number: "+03" goes out as "3". Text that
  // is no whole number throws before anything is sent.
  const auto query =
      KapiQuery::update().add(recordElement(imageSourceId, "StreamId"), std::to_string(wholeNumber(sourceRecord)));
  FetchResult result = co_await sendB1(camera, query);
  co_return kapi::echoedValues(std::move(result));
}

namespace {

const kapi::KeyNormaliser& withoutSourceNumber() {
  // Drops the source number from a key, so "Record.2.Enabled" becomes "Record.Enabled" and callers
  // see the same names for each source. The static object is built once and outlives the
  // coroutines that hold a reference to it.
  static const kapi::KeyNormaliser normalise = kapi::regexKeyNormaliser(R"(Record\.\d+\.)", "Record.");
  return normalise;
}

}  // namespace

Task<Result<OrderedPairs>> EdgeRecording::updateRecordStatus(CameraTarget camera, std::string recordStatus,
                                                             std::string imageSourceId) {
  // The wanted key carries no source number, to fit the names that withoutSourceNumber produces.
  static const KeySet keys{"Record.Enabled"};
  const auto query =
      KapiQuery::update().add(recordElement(imageSourceId, "Enabled"), std::to_string(wholeNumber(recordStatus)));
  FetchResult result = co_await sendB1(camera, query);
  co_return kapi::echoedValues(std::move(result), keys, withoutSourceNumber());
}

Task<Result<OrderedPairs>> EdgeRecording::getRecordStatus1(CameraTarget camera, std::string imageSourceId) {
  // With no id the whole Record group is read; with "2" only "Record.2" is asked for.
  const auto query = KapiQuery::read(imageSourceId.empty() ? std::string("Record") : "Record." + imageSourceId);
  FetchResult result = co_await sendB1(camera, query);
  const kapi::KeyNormaliser& normalise = withoutSourceNumber();
  co_return co_await kapi::keyValuesOf(std::move(result), std::nullopt, normalise);
}

Task<Result<OrderedPairs>> EdgeRecording::getRecordStatus(CameraTarget camera) {
  // Reads the same group as getRecordStatus1 without an id, but passes no normaliser, so settings
  // of different sources are not folded into one name.
  const auto query = KapiQuery::read("Record");
  FetchResult result = co_await sendB1(camera, query);
  co_return co_await kapi::keyValuesOf(std::move(result));
}

Task<Result<OrderedPairs>> EdgeRecording::updateRecordSettings(CameraTarget camera, RecordTemplate settings,
                                                               std::string prefix) {
  // All four settings must be present, because they are dereferenced below. The test is for
  // presence, so a recording switch that is set to false is valid and goes out as "0".
  if (!settings.enableEventRecord || !settings.recordSource || !settings.preEvent || !settings.postEvent)
    co_return Failure{FailureKind::badInput, "Invalid parameter"};
  // The prefix is inserted as it stands and must bring its own dot: "2." gives "Record.2.Enabled",
  // and an empty prefix gives "Record.Enabled".
  const auto query = KapiQuery::update()
                         .add("Record." + prefix + "Enabled", *settings.enableEventRecord ? "1" : "0")
                         .add("Record." + prefix + "StreamId", *settings.recordSource)
                         .add("Record." + prefix + "Duration.Post", *settings.postEvent)
                         .add("Record." + prefix + "Duration.Pre", *settings.preEvent);
  FetchResult result = co_await sendToRequestAddress(camera, query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::eachSetting);
}

Task<Result<OrderedPairs>> EdgeRecording::getSDCardStatus(CameraTarget camera, std::string imageSourceId) {
  const auto query = storage("DevStatus", imageSourceId);
  FetchResult result = co_await sendB1(camera, query);
  co_return cardStatus(result);
}

Task<Result<CardCommand>> EdgeRecording::mountMemoryCard(CameraTarget camera, std::string imageSourceId) {
  // The query is complete before the task is returned, so imageSourceId need not outlive this
  // call. Unmounting and formatting work the same way and differ only in the action word.
  return sendCardCommand(std::move(camera), storage("DevMount", imageSourceId));
}

Task<Result<CardCommand>> EdgeRecording::unmountMemoryCard(CameraTarget camera, std::string imageSourceId) {
  return sendCardCommand(std::move(camera), storage("DevUnmount", imageSourceId));
}

Task<Result<CardCommand>> EdgeRecording::formatMemoryCard(CameraTarget camera, std::string imageSourceId) {
  return sendCardCommand(std::move(camera), storage("DevFormat", imageSourceId));
}

}  // namespace cvm
