/*
 * Reads and changes a camera's picture, exposure, stream and lens settings through element.cgi and
 * ptzfi.cgi. Most updates go through updateKey, which builds a one-key query, or build their own
 * query, and then through call, which sends it and returns the camera's echo as pairs. Reads
 * either go through readGroups, through directRead followed by keyValuesOf, or through readJudged
 * with a parser for a typed result. Values mostly travel to the camera as given; only the rotation
 * word and the focus position are checked here, before anything is sent. No state is kept between
 * calls.
 */
#include "video/video_configuration.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "onvif/soap.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;
using C = VideoConfiguration;

// One shared failure for values refused here, of kind badInput so that it is told apart from a
// fault of the camera.
Failure invalidParameter() { return Failure{FailureKind::badInput, "Invalid parameter"}; }

// The camera's base URL: the request's address with the stored record's scheme and port.
std::string urlOf(const CameraTarget& camera, const KapiQuery& query) {
  // Both send and directRead build their address here, so the two request styles reach the same
  // endpoint.
  return kapi::urlB3(camera.record(), camera.ip(), query);
}

// Not a coroutine: the URL is built before the task is returned, so the query need not outlive
// this call for the URL's sake.
Task<FetchResult> send(const CameraTarget& camera, const KapiQuery& query) {
  return kapi::fetchGet(camera.login(), urlOf(camera, query));
}

// A direct read: the same GET with the header Content-Type "application/xml".
Task<FetchResult> directRead(const CameraTarget& camera, const KapiQuery& query) {
  net::HttpRequest request;
  request.url = urlOf(camera, query);
  request.headers.add("Content-Type", "application/xml");
  return kapi::fetch(camera.login(), std::move(request));
}

// An update or a command, answered with every key=value line of the camera's echo (the value being
// all after the first "=").
Task<Result<OrderedPairs>> call(CameraTarget camera, KapiQuery query, std::optional<KeySet> keys = std::nullopt) {
  // Camera and query are parameters by value because updateKey and others return this task without
  // awaiting it; the coroutine must own them once those frames are gone.
  FetchResult result = co_await send(camera, query);
  // ReplyTo::update selects how the reply is judged, and commands such as AutoFocus use the same
  // judgement.
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::update, keys);
}

// A read, answered in the same way.
Task<Result<OrderedPairs>> readGroups(CameraTarget camera, KapiQuery query, std::optional<KeySet> keys) {
  // The same steps as call, but judged with ReplyTo::read. An explain or status query belongs here
  // and not in call.
  FetchResult result = co_await send(camera, query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::read, keys);
}

// A coroutine only so that plain functions returning a Task can hand back a failure in the same
// type, without sending a request.
Task<Result<OrderedPairs>> refused() { co_return invalidParameter(); }

// "element.cgi?action=update&<key>=<value>&ImageSourceId=<id>"
Task<Result<OrderedPairs>> updateKey(CameraTarget camera, std::string_view key, std::string_view value,
                                     std::string_view imageSourceId, std::optional<KeySet> keys = std::nullopt) {
  // The views may point into strings owned by the calling wrapper or into temporaries, so they are
  // put into the query before the task is returned. If this function became a coroutine, they
  // could dangle by the time it resumed.
  auto query = KapiQuery::update();
  query.add(key, value).add("ImageSourceId", imageSourceId);
  return call(std::move(camera), std::move(query), std::move(keys));
}

// "ptzfi.cgi?action=<action>&ImageSourceId=<id>"
KapiQuery lensQuery(std::string_view action, std::string_view imageSourceId) {
  // For "Status" and image source "1" this gives "ptzfi.cgi?action=Status&ImageSourceId=1".
  // Queries with a bare word such as "Lens&Status" are written out by their callers instead.
  auto query = KapiQuery("ptzfi.cgi");
  query.add("action", action).add("ImageSourceId", imageSourceId);
  return query;
}

// A read's answer, without the error lines of groups the camera lacks, read by `reader`.
template <class T, class Reader>
Result<T> readJudged(FetchResult result, Reader reader) {
  // Judging comes before parsing, so the reader sees only a reply that passed, and a fault is
  // returned unchanged.
  const FetchResult judged = kapi::judgeReply(std::move(result), kapi::ReplyTo::read);
  if (judged.isError()) return judged.fault();
  // The reader may return T itself or a Result<T>; the latter lets a parser report a failure of
  // its own, as pictureSettingStatus does.
  return reader(judged.value());
}

// The five single updates pick their key by position, from 0 for Brightness to 4 for Sharpness, so
// reordering the array would make them write the wrong setting. The defaults update and the read
// use the whole array.
constexpr std::array<const char*, 5> kPictureKeys{"ImageSource.Sensor.Brightness", "ImageSource.Sensor.Contrast",
                                                  "ImageSource.Sensor.Saturation", "ImageSource.Sensor.Hue",
                                                  "ImageSource.Sensor.Sharpness"};

// The texts accepted by updateCorridorMode. They are compared exactly, so "90deg" does not match
// "90DEG"; the order has no meaning because the list is only searched.
constexpr std::array<std::string_view, 12> kRotationWords{"OFF",      "MIRROR_HORIZ", "MIRROR_VERT", "MIRROR_BOTH",
                                                          "90DEG",    "90_VERT",      "90_HORIZ",    "90_BOTH",
                                                          "270DEG",   "270_VERT",     "270_HORIZ",   "270_BOTH"};

}  // namespace

// ---- picture adjustment ----

Task<Result<OrderedPairs>> C::updatePictureAdjustmentBrightness(CameraTarget c, std::string v, std::string id) {
  // With the value "50" and image source "1" the request is
  // element.cgi?action=update&ImageSource.Sensor.Brightness=50&ImageSourceId=1.
  return updateKey(std::move(c), kPictureKeys[0], v, id);
}
Task<Result<OrderedPairs>> C::updatePictureAdjustmentContrast(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), kPictureKeys[1], v, id);
}
Task<Result<OrderedPairs>> C::updatePictureAdjustmentSaturation(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), kPictureKeys[2], v, id);
}
Task<Result<OrderedPairs>> C::updatePictureAdjustmentHue(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), kPictureKeys[3], v, id);
}
Task<Result<OrderedPairs>> C::updatePictureAdjustmentSharpness(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), kPictureKeys[4], v, id);
}

// Takes a single value and writes it to all five picture keys in one request: "50" sets
// brightness, contrast, saturation, hue and sharpness to 50 each. The default is thus chosen by
// the caller.
Task<Result<OrderedPairs>> C::updatePictureAdjustmentDefaults(CameraTarget c, std::string v, std::string id) {
  auto query = KapiQuery::update();
  for (const char* key : kPictureKeys) query.add(key, v);
  query.add("ImageSourceId", id);
  return call(std::move(c), std::move(query));
}

Task<FetchResult> C::getPictureAdjustmentDataXML(CameraTarget camera, std::string imageSourceId) {
  auto query = KapiQuery("element.cgi");
  // The action is "explain" here, where the stabilisation read uses "Read".
  query.add("action", "explain");
  for (const char* key : kPictureKeys) query.add("group", key);
  // An empty id is left out of the query instead of being sent as an empty parameter.
  if (!imageSourceId.empty()) query.add("ImageSourceId", imageSourceId);
  return directRead(camera, query);
}

Task<Result<OrderedPairs>> C::getPictureAdjustmentData(CameraTarget camera, std::string imageSourceId) {
  FetchResult result = co_await getPictureAdjustmentDataXML(std::move(camera), std::move(imageSourceId));
  // The same array that built the request also names the keys for the answer, so a key added to it
  // reaches both.
  std::optional<KeySet> keys = KeySet(kPictureKeys.begin(), kPictureKeys.end());
  co_return co_await kapi::keyValuesOf(std::move(result), std::move(keys));
}

// ---- exposure, day and night, white balance ----

Task<Result<OrderedPairs>> C::exposureProfile(CameraTarget c, std::string v, std::string id) {
  // The mode is not compared with a list here; a value the camera does not take shows up in its
  // reply, which call judges.
  return updateKey(std::move(c), "ImageSource.Exposure.Mode", v, id);
}
Task<Result<OrderedPairs>> C::upDateExposureMethod(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Exposure.Auto.Method", v, id);
}
// Exposure times travel as text, not as numbers: the default request further down writes this key
// as "1/10000".
Task<Result<OrderedPairs>> C::upDateMinExposure(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Exposure.Auto.MinExp", v, id);
}
Task<Result<OrderedPairs>> C::upDateMaxExposure(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Exposure.Auto.MaxExp", v, id);
}
Task<Result<OrderedPairs>> C::upDateExposureOffset(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Exposure.Auto.Offset", v, id);
}
// The gain includes its unit in the text, as in the default request's "51db".
Task<Result<OrderedPairs>> C::upDateMaxGain(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Exposure.Auto.MaxGain", v, id);
}
Task<Result<OrderedPairs>> C::upDateManualIris(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Exposure.Manual.IrisLevel", v, id);
}
Task<Result<OrderedPairs>> C::upDateExposureTime(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Exposure.Manual.Time", v, id);
}
Task<Result<OrderedPairs>> C::upDateManualGain(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Exposure.Manual.Gain", v, id);
}
Task<Result<OrderedPairs>> C::upDateWBMode(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.WB.Mode", v, id);
}
Task<Result<OrderedPairs>> C::upDateWBManualRGain(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.WB.Manual.RGain", v, id);
}
Task<Result<OrderedPairs>> C::upDateWBManualBGain(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.WB.Manual.BGain", v, id);
}
Task<Result<OrderedPairs>> C::upDateDTNConfiguredThreshold(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Device.DayNight.DTNConfiguredThreshold", v, id);
}
// Writes the threshold alone and leaves the day and night mode as it is; upDateNightMode is the
// one that sends mode and thresholds together.
Task<Result<OrderedPairs>> C::upDateNTDConfiguredThreshold(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Device.DayNight.NTDConfiguredThreshold", v, id);
}

Task<Result<OrderedPairs>> C::upDateNightMode(CameraTarget c, std::string mode, std::string dtnThreshold,
                                              std::string ntdThreshold, std::string id) {
  auto query = KapiQuery::update();
  query.add("ImageSource.Device.DayNight.Mode", mode);
  // The comparison is exact. With "Auto" the request carries the mode and both thresholds; with
  // any other text, "auto" included, it carries the mode alone and the thresholds passed in are
  // ignored.
  if (mode == "Auto") {
    query.add("ImageSource.Device.DayNight.DTNConfiguredThreshold", dtnThreshold)
        .add("ImageSource.Device.DayNight.NTDConfiguredThreshold", ntdThreshold);
  }
  query.add("ImageSourceId", id);
  return call(std::move(c), std::move(query));
}

// Resets the exposure group to fixed values in one request; only the image source varies. Flicker
// settings, exposure mode, automatic and manual limits and WdrMode are all overwritten, so earlier
// changes to them are lost.
Task<Result<OrderedPairs>> C::upDatePictureBasicExposureDefault(CameraTarget c, std::string id) {
  // The iris level stands twice, as the camera's own factory request has it.
  auto query = KapiQuery(
      "element.cgi?action=update&ImageSource.Sensor.Flickerless=Off&ImageSource.Exposure.Mode=auto"
      "&ImageSource.Exposure.Auto.Method=PersonDetect&ImageSource.Exposure.Auto.MinExp=1/10000"
      "&ImageSource.Exposure.Auto.MaxExp=1/7.5&ImageSource.Exposure.Auto.Offset=0.0"
      "&ImageSource.Exposure.Manual.IrisLevel=1&ImageSource.Exposure.Manual.Time=1/30"
      "&ImageSource.Exposure.Manual.Gain=0db&ImageSource.Exposure.Auto.MaxGain=51db"
      "&ImageSource.Exposure.Auto.WdrMode=Off&ImageSource.Sensor.FlickerFreq=60"
      "&ImageSource.Exposure.Manual.IrisLevel=1");
  // The constructor took a text that already has parameters, and the id is added behind them.
  query.add("ImageSourceId", id);
  return call(std::move(c), std::move(query));
}

Task<FetchResult> C::getPictureProfileExposureDataXML(CameraTarget camera, std::string imageSourceId) {
  auto query = KapiQuery("element.cgi");
  query.add("action", "explain");
  for (const char* key : {"ImageSource.Exposure.Auto.Method", "ImageSource.Exposure.Auto.MaxExp",
                          "ImageSource.Exposure.Auto.MinExp", "ImageSource.Exposure.Auto.Offset",
                          "ImageSource.Exposure.Auto.MaxGain", "ImageSource.Exposure.Manual.IrisLevel",
                          "ImageSource.Exposure.Manual.Time", "ImageSource.Exposure.Manual.Gain",
                          "ImageSource.Sensor.FlickerFreq", "ImageSource.Sensor.Flickerless"})
    query.add("group", key);
  // The id is added even when empty, unlike in getPictureAdjustmentDataXML.
  query.add("ImageSourceId", imageSourceId);
  return directRead(camera, query);
}

Task<Result<OrderedPairs>> C::getPictureProfileExposureData(CameraTarget camera, std::string imageSourceId) {
  FetchResult result = co_await getPictureProfileExposureDataXML(std::move(camera), std::move(imageSourceId));
  // No key set is passed, because the camera's reply also holds derived keys, such as the ".Valid"
  // one looked for below, that the request does not name.
  Result<OrderedPairs> read = co_await kapi::keyValuesOf(std::move(result));
  co_return std::move(read).then([](OrderedPairs pairs) {
    // The browser's iris control expects both keys, also from a camera without an iris.
    for (const char* key : {"ImageSource.Exposure.Manual.IrisLevel", "ImageSource.Exposure.Manual.IrisLevel.Valid"}) {
      // A key is appended, with an empty value, only when the reply lacks it. The camera's own
      // value is therefore never replaced, and no key is added twice.
      if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; }))
        pairs.emplace_back(key, "");
    }
    return pairs;
  });
}

// ---- stabilisation, flicker, corridor mode, any single key ----

Task<Result<OrderedPairs>> C::updateImageStabilizationLevel(CameraTarget c, std::string level) {
  auto query = KapiQuery::update();
  // No ImageSourceId is sent, so the level is not tied to one image source.
  query.add("ImageSource.Device.EIS.Mode", level);
  return call(std::move(c), std::move(query));
}

Task<FetchResult> C::getImageStabilizationDataXML(CameraTarget camera) {
  auto query = KapiQuery("element.cgi");
  // Asks for exactly the key that updateImageStabilizationLevel writes, again without an image
  // source.
  query.add("action", "Read").add("group", "ImageSource.Device.EIS.Mode");
  return directRead(camera, query);
}

Task<Result<OrderedPairs>> C::getImageStabilizationData(CameraTarget camera) {
  // The fetch is a separate method, so the raw reply can also be had without turning it into
  // pairs.
  FetchResult result = co_await getImageStabilizationDataXML(std::move(camera));
  co_return co_await kapi::keyValuesOf(std::move(result));
}

Task<Result<OrderedPairs>> C::updateFlickerless(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Sensor.Flickerless", v, id);
}

Task<Result<OrderedPairs>> C::updateFrequency(CameraTarget c, std::string v, std::string id) {
  return updateKey(std::move(c), "ImageSource.Sensor.FlickerFreq", v, id);
}

Task<Result<OrderedPairs>> C::updateCorridorMode(CameraTarget c, std::string v, std::string id) {
  // Checked before a request is built: a word outside the list, for example "180DEG", yields
  // "Invalid parameter" and the camera is not contacted.
  if (std::find(kRotationWords.begin(), kRotationWords.end(), v) == kRotationWords.end()) return refused();
  // The key set holds the written key, which ties the answer to the rotation and not to other
  // lines of the echo.
  return updateKey(std::move(c), "ImageSource.Sensor.Rotation", v, id, KeySet{"ImageSource.Sensor.Rotation"});
}

Task<Result<OrderedPairs>> C::updateElementCgiKeyValue(CameraTarget c, std::string key, std::string value,
                                                       std::string id) {
  // The key is used twice, as the query's name and in the key set, so it must not be moved into
  // either argument.
  return updateKey(std::move(c), key, value, id, KeySet{key});
}

// ---- security mode ----

Task<Result<OrderedPairs>> C::getSecurityConfiguration(CameraTarget c, std::string id) {
  auto query = KapiQuery("element.cgi");
  // This only reads: "explain" asks for the current Security.Mode, and the reply is judged as a
  // read.
  query.add("action", "explain").add("group", "Security.Mode").add("ImageSourceId", id);
  return readGroups(std::move(c), std::move(query), KeySet{"Security.Mode"});
}

// ---- stream settings ----

Task<Result<StreamSettings>> C::getImageSourceDetail(CameraTarget camera, std::string imageSourceId) {
  auto query = KapiQuery("element.cgi");
  // Requests the whole ImageSource group at once and leaves the selection to _fetchStreamResult.
  query.add("action", "explain").add("group", "ImageSource").add("ImageSourceId", imageSourceId);
  FetchResult result = co_await send(camera, query);
  co_return readJudged<StreamSettings>(std::move(result), &C::_fetchStreamResult);
}

Task<Result<StreamSettings>> C::streamDetail(CameraTarget camera, std::string stream, std::string imageSourceId) {
  // The prefix of every per-stream key; stream "2" gives "Stream.2." and so "Stream.2.Codec".
  const std::string s = "Stream." + stream + ".";
  auto query = KapiQuery("element.cgi");
  query.add("action", "explain");
  for (const char* element : {"Codec", "FrameRate", "Resolution"}) query.add("group", s + element);
  // The settings of all four codecs are requested, not just those of the active one, since the
  // codec in use is known only from the same reply. The error lines of groups a camera lacks are
  // removed by readJudged, so a missing codec does not spoil the rest.
  for (std::string_view codec : {"H264", "H264Plus", "H265", "H265Plus"}) {
    const std::string c = s + std::string(codec) + ".";
    for (const char* element : {"RateControl", "Quality", "GOP", "CBRBitrate", "CVBRMaxBitrate"})
      query.add("group", c + element);
    // MaxGOP is requested for H264Plus and H265Plus only. Stream "1" thus adds
    // "Stream.1.H264Plus.MaxGOP" but no such group for H264.
    if (codec.ends_with("Plus")) query.add("group", c + "MaxGOP");
  }
  // The count concerns the camera's streams as a whole, so it has no stream number in its key.
  query.add("group", "Stream.Count").add("ImageSourceId", imageSourceId);
  FetchResult result = co_await send(camera, query);
  co_return readJudged<StreamSettings>(std::move(result), &C::_fetchStreamDetails);
}

Task<Result<OrderedPairs>> C::updateRateControl(CameraTarget c, std::string stream, std::string codec,
                                                std::string rateControl, std::string id) {
  // Stream "2" with codec "H265" writes "Stream.2.H265.RateControl". The setting is stored per
  // codec, so the codec given decides which one changes, whichever is active.
  return updateKey(std::move(c), "Stream." + stream + "." + codec + ".RateControl", rateControl, id);
}

Task<Result<OrderedPairs>> C::updateQuality(CameraTarget c, std::string stream, std::string codec,
                                            std::string quality, std::string id) {
  return updateKey(std::move(c), "Stream." + stream + "." + codec + ".Quality", quality, id);
}

// ---- lens and wide dynamic range ----

Task<Result<OrderedPairs>> C::ptzAbsoluteMove(CameraTarget c, std::string id, double focus) {
  // Written as a negated range so that NaN is refused too: every comparison with NaN is false, and
  // "focus < 0 || focus > 100" would let it pass. The bounds 0 and 100 themselves are accepted.
  if (!(focus >= 0 && focus <= 100)) return refused();
  auto query = KapiQuery("ptzfi.cgi");
  // A negative zero passes the range check, since -0.0 >= 0 holds. Adding 0.0 turns it into plain
  // zero, so no minus sign can reach the request.
  query.add("action", "AbsoluteMove").add("focus", onvif::formatDecimal(focus + 0.0)).add("ImageSourceId", id);
  return call(std::move(c), std::move(query));
}

Task<Result<OrderedPairs>> C::ptzStatus(CameraTarget c, std::string id) {
  // A query of the position, so it is judged as a read, with focus and zoom as its keys.
  return readGroups(std::move(c), lensQuery("Status", id), KeySet{"focus", "zoom"});
}

Task<Result<LensStatus>> C::getLensStatus(CameraTarget camera, std::string id) {
  // "Status" is a bare word without "=", which add, taking a name and a value, is not used for;
  // hence the ready-made text.
  auto query = KapiQuery("ptzfi.cgi?action=Lens&Status");
  query.add("ImageSourceId", id);
  FetchResult result = co_await send(camera, query);
  co_return readJudged<LensStatus>(std::move(result), [](const std::string& body) {
    // The first pair named exactly "Status" decides; later ones are not looked at.
    for (auto& [key, value] : CommonUtils::parseXMLData(body))
      if (key == "Status") return LensStatus{value};
    // A reply without a Status is still a successful result whose text is "failure". Callers must
    // look at the text, because isError() stays false.
    return LensStatus{"failure"};
  });
}

Task<Result<OrderedPairs>> C::videoAutoFocus(CameraTarget c, std::string id) {
  // Starts an action on the lens, so the reply is judged as that of an update. The answer is the
  // camera's echo of the command, and the position is read separately with ptzStatus.
  return call(std::move(c), lensQuery("AutoFocus", id));
}

Task<Result<OrderedPairs>> C::startCalibration(CameraTarget c, std::string id) {
  // As with the lens status, the bare word "Calibrate" is part of the ready-made query text.
  auto query = KapiQuery("ptzfi.cgi?action=Lens&Calibrate");
  query.add("ImageSourceId", id);
  return call(std::move(c), std::move(query));
}

Task<Result<LensExplanation>> C::pictureSettingStatus(CameraTarget camera, std::string id) {
  const auto query = lensQuery("Explain", id);
  FetchResult result = co_await send(camera, query);
  // The return type is spelt out because the two return statements yield different types, which a
  // lambda cannot deduce.
  co_return readJudged<LensExplanation>(std::move(result), [](const std::string& body) -> Result<LensExplanation> {
    // The parser reports malformed text by throwing. Caught here, it becomes an unreadableReply
    // fault with the reason in its message, so the route answers like any other failed read
    // instead of the exception leaving the coroutine.
    try {
      return _parsePtzFiData(body);
    } catch (const std::exception& e) {
      return Failure{FailureKind::unreadableReply, "Invalid data format: " + failureText(e)};
    }
  });
}

Task<Result<OrderedPairs>> C::enableWDR(CameraTarget c, std::string wdrType, std::string id) {
  // The same key is set to "Off" by upDatePictureBasicExposureDefault, so a later reset undoes
  // what is written here.
  return updateKey(std::move(c), "ImageSource.Exposure.Auto.WdrMode", wdrType, id);
}

}  // namespace cvm
