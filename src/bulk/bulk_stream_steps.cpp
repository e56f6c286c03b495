// The stream steps of the Video menu: codec, resolution, frame rate, quality, rate control, bit rates
// and GOP lengths of up to sixteen streams, one setting at a time.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "bulk/bulk_video_api.hpp"
#include "video/video_configuration.hpp"

namespace cvm {
namespace {

using bulk_video::sent;
using bulk_video::valueOf;
using V = VideoConfiguration;

// The template's codec words and the camera's codec element names.
const char* codecElement(const std::optional<std::string>& codec) {
  static constexpr std::pair<std::string_view, const char*> kCodecs[] = {
      {"H264", "H264"}, {"H264 Brevix", "H264Plus"}, {"H265", "H265"}, {"H265 Brevix", "H265Plus"}, {"MJPEG", "MJPEG"}};
  // An absent or unknown word gives a null pointer, which the callers turn into a failed step
  // without sending anything.
  if (!codec) return nullptr;
  // The element name serves twice: as the value of the codec step and as a part of other element
  // names. "H265 Brevix" on stream 2 gives the value "H265Plus" and, for the longest GOP, the
  // element "Stream.2.H265Plus.MaxGOP".
  for (const auto& [word, element] : kCodecs)
    if (word == *codec) return element;
  return nullptr;
}

// The browser's resolution labels, matched exactly as the browser writes them (the first one lacks
// its opening bracket, the twelfth has two blanks).
const char* resolutionFor(const std::optional<std::string>& label) {
  static constexpr std::pair<std::string_view, const char*> kResolutions[] = {
      {"2560x1920) 4:3", "2560x1920"},          {"(2560x1440) 16:9", "2560x1440"},
      {"(1920x1080) 1080p 16:9", "1920x1080"},  {"(1664x936) 16:9", "1664x936"},
      {"(1280x720) 720p 16:9", "1280x720"},     {"(1024x576) PAL+ 16:9", "1024x576"},
      {"(800x600) SVGA 4:3", "800x600"},        {"(816x464) 16:9", "816x464"},
      {"(640x360) nHD 16:9", "640x360"},        {"(480x272) 16:9", "480x272"},
      {"(3840x2160) 4K 16:9", "3840x2160"},     {"(3264x1840)  16:9", "3264x1840"},
      {"(2688x1520) 16:9", "2688x1520"},        {"(640x480) 640 VGA 4:3", "640x480"}};
  if (!label) return nullptr;
  // The whole label has to match, blanks and brackets included, so a change to a text in this
  // table makes templates with the old label fail their resolution step.
  for (const auto& [text, resolution] : kResolutions)
    if (text == *label) return resolution;
  return nullptr;
}

// A number rounded to the nearest integer (halves away from zero), as decimal text; none when absent
// or beyond what a camera could mean.
std::optional<std::string> wholeNumber(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  const double rounded = std::round(*value);
  // Written as a negated "less than" so that NaN, which fails every comparison, is turned away
  // together with infinity and huge values. It also keeps the cast below within the range of a
  // 64-bit integer. For example, 2.5 gives "3" and -2.5 gives "-3".
  if (!(std::fabs(rounded) < 1e15)) return std::nullopt;
  return std::to_string(static_cast<std::int64_t>(rounded));
}

// The stream number must be present, which the callers check first. The ending brings its own dot:
// number "3" with ".Codec" gives "Stream.3.Codec".
std::string element(const BulkVideoStream& stream, std::string_view ending) {
  return "Stream." + *stream.stream_number + std::string(ending);
}
std::string codecElementName(const BulkVideoStream& stream, const char* codec, std::string_view ending) {
  return "Stream." + *stream.stream_number + "." + codec + std::string(ending);
}

// One element of the stream, echoed by the camera (the GOP length needs no echo).
Task<bool> sendElement(const BulkRun& run, std::string key, std::optional<std::string> value, std::string index,
                       bool needsEcho = true) {
  // An absent value fails the step before anything is sent; the number and text steps rely on this
  // instead of checking for themselves.
  if (!value) co_return false;
  // The echo is a copy of its own because the key is moved away in the call below. An empty text
  // stands for no echo.
  const std::string echo = needsEcho ? key : std::string();
  const bool ok = co_await sent(run, echo, &V::updateElementCgiKeyValue, std::move(key), std::move(*value),
                                std::move(index));
  co_return ok;
}

// A codec element of the stream: "Stream.<n>.<codec element>.<ending>".
Task<bool> sendCodecElement(const BulkRun& run, const BulkVideoStream& stream, std::string_view ending,
                            std::optional<std::string> value, std::string index, bool needsEcho = true) {
  const char* codec = codecElement(stream.codec);
  // Both checks must come before the name is built, since that reads the codec pointer and the
  // stream number unchecked.
  if (codec == nullptr || !stream.stream_number) co_return false;
  std::string key = codecElementName(stream, codec, ending);
  const bool ok = co_await sendElement(run, std::move(key), std::move(value), std::move(index), needsEcho);
  co_return ok;
}

using SettingOp = Task<Result<OrderedPairs>> (*)(CameraTarget, std::string, std::string, std::string, std::string);

// Quality and rate control: the camera's operation names the element from the stream and codec.
Task<bool> sendCodecSetting(const BulkRun& run, const BulkVideoStream& stream, std::string_view ending,
                            SettingOp op, std::optional<std::string> value, std::string index) {
  const char* codec = codecElement(stream.codec);
  if (codec == nullptr || !value || !stream.stream_number) co_return false;
  // The operation gets the number and codec separately and builds its own name, so the element
  // expected in the echo is put together here, for example "Stream.1.H264.Quality".
  const std::string echo = codecElementName(stream, codec, ending);
  std::string number = *stream.stream_number;
  std::string codecName = codec;
  const bool ok = co_await sent(run, echo, op, std::move(number), std::move(codecName), std::move(*value),
                                std::move(index));
  co_return ok;
}

// One stream's report entry: "video"."videoStream"."sensor-<index>".<key tag>.
void writeReport(BulkRun& run, int index, BulkList key, std::string_view reportName, Json value) {
  // The number after "sensor-" is the stream's place in the template, 1 to 16, not its stream
  // number. The result must be stored before this call, because the entry takes its status from
  // there.
  Json& streams = BulkRun::within(run.section("video"), "videoStream");
  run.writeEntry(BulkRun::within(streams, "sensor-" + std::to_string(index)), key, reportName, std::move(value));
}

// Pastes the prefix onto nine key names: s2 gives s2codec, s2resolution and so on, while the empty
// argument of the first stream gives the plain names such as codec. The nine must stay in the
// order of StreamSetting, whose values index them.
#define CVM_STREAM_KEYS(s)                                                                                   \
  BulkVideoStreamConfig::BulkKeys{BulkList::s##codec,      BulkList::s##resolution, BulkList::s##frameRate,  \
                                  BulkList::s##quality,    BulkList::s##rateControl, BulkList::s##maxBitRate, \
                                  BulkList::s##bitrate,    BulkList::s##maxGOP,     BulkList::s##gopLength}

// Row 0 belongs to stream 1 and row 15 to stream 16.
const BulkVideoStreamConfig::BulkKeys kStreamKeys[16] = {
    CVM_STREAM_KEYS(),    CVM_STREAM_KEYS(s2),  CVM_STREAM_KEYS(s3),  CVM_STREAM_KEYS(s4),
    CVM_STREAM_KEYS(s5),  CVM_STREAM_KEYS(s6),  CVM_STREAM_KEYS(s7),  CVM_STREAM_KEYS(s8),
    CVM_STREAM_KEYS(s9),  CVM_STREAM_KEYS(s10), CVM_STREAM_KEYS(s11), CVM_STREAM_KEYS(s12),
    CVM_STREAM_KEYS(s13), CVM_STREAM_KEYS(s14), CVM_STREAM_KEYS(s15), CVM_STREAM_KEYS(s16)};
#undef CVM_STREAM_KEYS

// The nine steps, in their order (also the order of a stream's keys).
enum StreamSetting { kCodec, kResolution, kFrameRate, kQuality, kRateControl, kMaxBitRate, kBitrate, kMaxGop, kGopLength };

}  // namespace

// ---- the steps ----

Task<bool> BulkVideoAPI::updateStreamCodec(const BulkRun& run, const BulkVideoStream& s, std::string index) {
  const char* codec = codecElement(s.codec);
  // An unknown codec word fails here, so the camera keeps the codec it has.
  if (codec == nullptr || !s.stream_number) co_return false;
  std::string key = element(s, ".Codec");
  std::optional<std::string> value = codec;
  const bool ok = co_await sendElement(run, std::move(key), std::move(value), std::move(index));
  co_return ok;
}

Task<bool> BulkVideoAPI::updateStreamResolution(const BulkRun& run, const BulkVideoStream& s, std::string index) {
  const char* resolution = resolutionFor(s.resolution);
  if (resolution == nullptr || !s.stream_number) co_return false;
  std::string key = element(s, ".Resolution");
  std::optional<std::string> value = resolution;
  const bool ok = co_await sendElement(run, std::move(key), std::move(value), std::move(index));
  co_return ok;
}

Task<bool> BulkVideoAPI::updateStreamFrameRate(const BulkRun& run, const BulkVideoStream& s, std::string index) {
  if (!s.stream_number) co_return false;
  std::string key = element(s, ".FrameRate");
  std::optional<std::string> value = s.frame_rate;
  const bool ok = co_await sendElement(run, std::move(key), std::move(value), std::move(index));
  co_return ok;
}

Task<bool> BulkVideoAPI::updateStreamQuality(const BulkRun& run, const BulkVideoStream& s, std::string index) {
  // Hands back the inner task without being a coroutine itself, so the run and the stream, passed
  // on by reference, must live until that task has finished.
  return sendCodecSetting(run, s, ".Quality", &V::updateQuality, s.quality, std::move(index));
}

Task<bool> BulkVideoAPI::updateStreamRateControl(const BulkRun& run, const BulkVideoStream& s, std::string index) {
  return sendCodecSetting(run, s, ".RateControl", &V::updateRateControl, s.rate_control, std::move(index));
}

Task<bool> BulkVideoAPI::updateStreamMaxBitRate(const BulkRun& run, const BulkVideoStream& s, std::string index) {
  // The number is sent as whole text, so 4096.4 goes out as "4096"; an absent one becomes no value
  // and fails the step.
  return sendCodecElement(run, s, ".CVBRMaxBitrate", wholeNumber(s.max_bit_rate), std::move(index));
}

Task<bool> BulkVideoAPI::updateStreamBitRate(const BulkRun& run, const BulkVideoStream& s, std::string index) {
  return sendCodecElement(run, s, ".CBRBitrate", wholeNumber(s.bitRate), std::move(index));
}

Task<bool> BulkVideoAPI::updateStreamMaxGop(const BulkRun& run, const BulkVideoStream& s, std::string index) {
  return sendCodecElement(run, s, ".MaxGOP", wholeNumber(s.max_gop), std::move(index));
}

Task<bool> BulkVideoAPI::updateStreamGopLength(const BulkRun& run, const BulkVideoStream& s, std::string index) {
  // The last argument turns the echo off for this element.
  return sendCodecElement(run, s, ".GOP", wholeNumber(s.gop_length), std::move(index), false);
}

// ---- the loop ----

BulkVideoStreamConfig::BulkKeys BulkVideoStreamConfig::_keysFor(int index) {
  // Guards the table access below, which would otherwise read outside its sixteen rows.
  if (index < 1 || index > 16) throw std::invalid_argument("Unsupported stream index: " + std::to_string(index));
  return kStreamKeys[index - 1];
}

// Works through the streams and their steps one after another, and a failed step does not stop the
// next. The template must have its new_video part, which is read here without a check.
Task<void> BulkVideoStreamConfig::bulkVideoStream(BulkRun& run) {
  const BulkVideoConfig& video = *run.data().new_video;
  // The stream features are the list under key 2. Without streams, without that key or with an
  // empty entry there, the run stores and reports nothing for streams.
  const auto* listed = video.managed_features ? video.managed_features->find(2) : nullptr;
  if (!video.stream || listed == nullptr || !listed->has_value()) co_return;
  const TextSet& features = **listed;

  using Adapter = Task<bool> (*)(const BulkRun&, const BulkVideoStream&, std::string);
  struct StreamStep {
    StreamSetting step;
    const char* feature;
    Adapter adapter;
    const char* reportName;
  };
  // The steps run in table order, so the codec is sent before the elements whose names contain it.
  // Each row's first member selects both the case below and the result key.
  static constexpr StreamStep kSteps[] = {
      {kCodec, "Codec", &BulkVideoAPI::updateStreamCodec, "codec"},
      {kResolution, "Resolution", &BulkVideoAPI::updateStreamResolution, "resolution"},
      {kFrameRate, "Frame Rate", &BulkVideoAPI::updateStreamFrameRate, "frameRate"},
      {kQuality, "Quality", &BulkVideoAPI::updateStreamQuality, "quality"},
      {kRateControl, "Rate Control", &BulkVideoAPI::updateStreamRateControl, "rateControl"},
      {kMaxBitRate, "Max Bit Rate", &BulkVideoAPI::updateStreamMaxBitRate, "maxBitRate"},
      {kBitrate, "Bitrate", &BulkVideoAPI::updateStreamBitRate, "bitRate"},
      {kMaxGop, "Max GOP", &BulkVideoAPI::updateStreamMaxGop, "maxGop"},
      {kGopLength, "GOP Length", &BulkVideoAPI::updateStreamGopLength, "gopLength"},
  };

  for (int index = 1; index <= 16; ++index) {
    // The index finds the stream by its text, "1" to "16", and picks its keys and report place;
    // the stream number inside the entry names the camera's element. Gaps in the numbering are
    // skipped.
    const BulkVideoStream* stream = video.stream->find(std::to_string(index));
    if (stream == nullptr || !stream->stream_number) continue;
    const BulkKeys keys = _keysFor(index);
    const auto& rate = stream->rate_control;
    const auto& codecWord = stream->codec;
    // An absent codec compares unequal to both words, so it counts as not smart.
    const bool smart = codecWord == "H264 Brevix" || codecWord == "H265 Brevix";
    for (const StreamStep& s : kSteps) {
      if (!features.contains(s.feature)) continue;
      Json value;
      // A "continue" in this switch moves on to the next step, leaving neither a result nor a
      // report entry. With all features listed, "H264" and "VBR" run codec, resolution, frame
      // rate, quality and rate control, plus the GOP length if given; both bit rates and the
      // longest GOP are skipped.
      switch (s.step) {
        case kCodec: value = valueOf(stream->codec); break;
        case kResolution: value = valueOf(stream->resolution); break;
        case kFrameRate: value = valueOf(stream->frame_rate); break;
        case kQuality:
          // An absent rate control also differs from the word, so quality and both bit rates are
          // skipped without one.
          if (rate != "VBR") continue;
          value = valueOf(stream->quality);
          break;
        case kRateControl: value = valueOf(stream->rate_control); break;
        case kMaxBitRate:
          if (rate != "CVBR") continue;
          value = valueOf(stream->max_bit_rate);
          break;
        case kBitrate:
          if (rate != "CBR") continue;
          value = valueOf(stream->bitRate);
          break;
        case kMaxGop:
          if (!smart) continue;
          value = valueOf(stream->max_gop);
          break;
        case kGopLength:
          // Here a missing value skips the step, whereas the other steps go on to their adapter
          // without one and are stored as failed. "MJPEG" never gets a GOP length.
          if (!(smart || codecWord == "H264" || codecWord == "H265") || !stream->gop_length) continue;
          value = valueOf(stream->gop_length);
          break;
      }
      std::string indexText = std::to_string(index);
      const bool ok = co_await s.adapter(run, *stream, std::move(indexText));
      const BulkList key = keys[s.step];
      // Stored before the report is written, because the entry reads its status from the stored
      // results.
      run.store(key, ok);
      writeReport(run, index, key, s.reportName, std::move(value));
    }
  }
}

}  // namespace cvm
