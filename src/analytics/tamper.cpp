/*
 * Reads and writes single camera alarm elements, with every public method reduced to one Element
 * description handed to a shared coroutine. That coroutine checks the image source, builds the
 * element name and query, sends it to the request address and filters the reply. A present value
 * makes it an update, an absent one a read. The methods therefore differ only in their element, in
 * how the image source is sent and in which keys are answered, and a change to one of these
 * belongs in its description.
 */
#include "analytics/tamper.hpp"

#include <optional>

#include "analytics/analytics_common.hpp"
#include "core/camera/camera_setting_ops.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

// How a request names its image source after the element: "ImageSourceId" even when empty, the
// lower-case "imageSourceId" of one operation, only when given, or not at all.
enum class Source { always, lowerCase, whenGiven, none };
// Which keys the reply answers: the listed ones without the alarm number, or every key as written.
enum class Answer { listed, everyKey };

// Describes one operation on an alarm element. The name is a bare pointer that is still read after
// the coroutine resumes, so it must point to text that lives on, as the string literals used below
// do.
struct Element {
  const char* name;  // after "Alarm.<n>."
  Source source;
  Answer answer = Answer::listed;
  bool withValid = false;  // the read answers "<element>.Valid" too
};

// The expression is built once, on first use, and then shared by all requests. It turns
// "Alarm.2.Tamper.Enabled" into "Alarm.Tamper.Enabled" and leaves a key without a number as it is.
const kapi::KeyNormaliser& withoutAlarmNumber() {
  static const kapi::KeyNormaliser normalise = kapi::regexKeyNormaliser(R"(Alarm\.\d+\.)", "Alarm.");
  return normalise;
}

// An update (a value) or a read (the camera's "explain" of the element) of one alarm element.
Task<Result<OrderedPairs>> alarmElement(CameraTarget camera, Element element, std::optional<std::string> value,
                                        std::string imageSource) {
  if (!analytics::isAlarmImageSource(imageSource)) co_return analytics::invalidParameter();
  // Source 2 gives "Alarm.2.Tamper.Enabled", an empty source "Alarm.Tamper.Enabled".
  const std::string name = "Alarm." + (imageSource.empty() ? "" : imageSource + ".") + element.name;
  KapiQuery query = value ? KapiQuery::update().add(name, *value)
                          : KapiQuery("element.cgi").add("action", "explain").add("group", name);
  // Source::always and Source::lowerCase send the parameter even with an empty value; Source::none
  // falls through both branches and leaves the number in the element name as the sole mention of
  // the source.
  if (element.source == Source::always || (element.source == Source::whenGiven && !imageSource.empty()))
    query.add("ImageSourceId", imageSource);
  else if (element.source == Source::lowerCase)
    query.add("imageSourceId", imageSource);
  FetchResult result = co_await analytics::getAtRequestAddress(camera, query);
  const kapi::ReplyTo to = value ? kapi::ReplyTo::update : kapi::ReplyTo::read;
  // Passes neither a key list nor a normaliser, so "Alarm.2.OutOfFocus.Duration" keeps its 2.
  if (element.answer == Answer::everyKey) co_return kapi::strictPairs(std::move(result), to);
  const std::string key = std::string("Alarm.") + element.name;
  KeySet keys{key};
  // An update never lists the ".Valid" key, whatever the element says.
  if (element.withValid && !value) keys.insert(key + ".Valid");
  // The listed key carries no number, so the reply's keys must lose theirs for a numbered source
  // to match.
  co_return kapi::strictPairs(std::move(result), to, keys, withoutAlarmNumber());
}

// The value is always present here, so even an empty string is sent as an update and does not turn
// into a read.
Task<Result<OrderedPairs>> update(CameraTarget camera, Element element, std::string value, std::string imageSource) {
  return alarmElement(std::move(camera), element, std::move(value), std::move(imageSource));
}

// The missing value is what selects the "explain" request in alarmElement.
Task<Result<OrderedPairs>> read(CameraTarget camera, Element element, std::string imageSource) {
  return alarmElement(std::move(camera), element, std::nullopt, std::move(imageSource));
}

}  // namespace

// Tamper alarm.
Tamper::Pairs Tamper::updateEnabledTamperDetection(CameraTarget c, std::string v, std::string i) {
  // For source 2 the request holds both "Alarm.2.Tamper.Enabled" and ImageSourceId 2. The bulk run
  // looks for the unnumbered "Alarm.Tamper.Enabled" in the answer.
  return update(std::move(c), {"Tamper.Enabled", Source::always}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getEnabledTamperDetection(CameraTarget c, std::string i) {
  // Unlike the update, the read sends no image source parameter.
  return read(std::move(c), {"Tamper.Enabled", Source::none}, std::move(i));
}
Tamper::Pairs Tamper::updateThreshold(CameraTarget c, std::string v, std::string i) {
  // The threshold relies on the number in the element name alone, for the update as for the read.
  return update(std::move(c), {"Tamper.Threshold", Source::none}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getThreshold(CameraTarget c, std::string i) {
  return read(std::move(c), {"Tamper.Threshold", Source::none}, std::move(i));
}
Tamper::Pairs Tamper::updateTamperDuration(CameraTarget c, std::string v, std::string i) {
  // The one operation that spells the parameter "imageSourceId".
  return update(std::move(c), {"Tamper.Duration", Source::lowerCase}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getTamperDuration(CameraTarget c, std::string i) {
  // Also answers "Alarm.Tamper.Duration.Valid" from the reply.
  return read(std::move(c), {"Tamper.Duration", Source::none, Answer::listed, true}, std::move(i));
}
Tamper::Pairs Tamper::updateTamperAction(CameraTarget c, std::string v, std::string i) {
  return update(std::move(c), {"Tamper.Action", Source::always}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getTamperAction(CameraTarget c, std::string i) {
  return read(std::move(c), {"Tamper.Action", Source::always}, std::move(i));
}
Tamper::Pairs Tamper::updateImageTooBrightEnabled(CameraTarget c, std::string v, std::string i) {
  return update(std::move(c), {"Tamper.ImageTooBright.Enabled", Source::always}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getImageTooBrightEnabled(CameraTarget c, std::string i) {
  return read(std::move(c), {"Tamper.ImageTooBright.Enabled", Source::always}, std::move(i));
}
Tamper::Pairs Tamper::updateBrightAlarmThreshold(CameraTarget c, std::string v, std::string i) {
  return update(std::move(c), {"Tamper.ImageTooBright.Threshold", Source::always}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getBrightAlarmThreshold(CameraTarget c, std::string i) {
  return read(std::move(c), {"Tamper.ImageTooBright.Threshold", Source::always}, std::move(i));
}
Tamper::Pairs Tamper::updateImageTooDarkEnabled(CameraTarget c, std::string v, std::string i) {
  return update(std::move(c), {"Tamper.ImageTooDark.Enabled", Source::always}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getImageTooDarkEnabled(CameraTarget c, std::string i) {
  return read(std::move(c), {"Tamper.ImageTooDark.Enabled", Source::always}, std::move(i));
}
Tamper::Pairs Tamper::updateDarkAlarmThreshold(CameraTarget c, std::string v, std::string i) {
  return update(std::move(c), {"Tamper.ImageTooDark.Threshold", Source::always}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getDarkAlarmThreshold(CameraTarget c, std::string i) {
  return read(std::move(c), {"Tamper.ImageTooDark.Threshold", Source::always}, std::move(i));
}

// Blur alarm.
Tamper::Pairs Tamper::updateEnableBlurDetection(CameraTarget c, std::string v, std::string i) {
  return update(std::move(c), {"OutOfFocus.Enabled", Source::always}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getEnableBlurDetection(CameraTarget c, std::string i) {
  return read(std::move(c), {"OutOfFocus.Enabled", Source::always}, std::move(i));
}
Tamper::Pairs Tamper::updateSensitivity(CameraTarget c, std::string v, std::string i) {
  return update(std::move(c), {"OutOfFocus.Sensitivity", Source::always}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getSensitivity(CameraTarget c, std::string i) {
  // Answers "Alarm.OutOfFocus.Sensitivity.Valid" beside the value; the update above does not.
  return read(std::move(c), {"OutOfFocus.Sensitivity", Source::always, Answer::listed, true}, std::move(i));
}
Tamper::Pairs Tamper::updateBlurDetectionAction(CameraTarget c, std::string v, std::string i) {
  return update(std::move(c), {"OutOfFocus.Action", Source::always}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getBlurDetectionAction(CameraTarget c, std::string i) {
  return read(std::move(c), {"OutOfFocus.Action", Source::always}, std::move(i));
}
Tamper::Pairs Tamper::updateBlurDetectionDuration(CameraTarget c, std::string v, std::string i) {
  // Writes the same element as updateOutOfFocusDuration, but omits the parameter for an empty
  // source and answers one unnumbered key.
  return update(std::move(c), {"OutOfFocus.Duration", Source::whenGiven}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getBlurDetectionDuration(CameraTarget c, std::string i) {
  // Here the parameter is sent even when empty, unlike in the update.
  return read(std::move(c), {"OutOfFocus.Duration", Source::always, Answer::listed, true}, std::move(i));
}
Tamper::Pairs Tamper::updateOutOfFocusDuration(CameraTarget c, std::string v, std::string i) {
  // Callers get the numbered key for a numbered source, so a lookup of "Alarm.OutOfFocus.Duration"
  // finds it only when the camera writes it that way.
  return update(std::move(c), {"OutOfFocus.Duration", Source::always, Answer::everyKey}, std::move(v), std::move(i));
}
Tamper::Pairs Tamper::getOutOfFocusDuration(CameraTarget c, std::string i) {
  return read(std::move(c), {"OutOfFocus.Duration", Source::always, Answer::everyKey}, std::move(i));
}

}  // namespace cvm
