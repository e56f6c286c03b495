/*
 * Sets and reads the on-screen display texts of one camera image source. Each operation turns the
 * image source id into a sensor number, builds slot keys from sensor and role, and sends one
 * element.cgi request. Updates hand back the camera's reply text once it is accepted; the read
 * goes through normaliseOsd, which renames each sensor's keys to those of sensor 1, so the caller
 * handles one set of names. The toReply overloads turn either result into the HTTP answer. The
 * only shared state is the key map, built once and then only read.
 */
#include "video/osd_configuration.hpp"

#include <array>
#include <unordered_map>

#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

// The three slots of a sensor, by role.
enum Role { cameraName = 0, dateTime = 1, freeText = 2 };

// Slots are numbered from 1 and run on across sensors, so the role is an offset from the sensor's
// first slot. Sensor 2 with dateTime gives 3 * 2 - 2 + 1 = 5, so "Enabled" becomes
// "OSD.5.Enabled". The enum values of Role are part of this sum and must stay 0, 1 and 2.
std::string slotKey(int sensor, Role role, std::string_view property) {
  return "OSD." + std::to_string(3 * sensor - 2 + role) + "." + std::string(property);
}

// GET with the one header Content-Type "application/xml", to the request's address.
Task<FetchResult> sendOsd(const CameraTarget& camera, const KapiQuery& query) {
  net::HttpRequest request;
  request.url = kapi::urlB1(camera.record(), camera.ip(), query);
  request.headers.add("Content-Type", "application/xml");
  // The parameters are references held across this suspension, so callers must await the task
  // while their camera and query are still alive, as the ones here do.
  FetchResult result = co_await kapi::fetch(camera.login(), std::move(request));
  co_return result;
}

Result<CameraReplyText> replyText(const FetchResult& result) {
  // The reply is judged first, because value() may be read only when there is no error; a refusal
  // is passed on as its fault.
  Result<Done> accepted = kapi::accepted(result);
  if (accepted.isError()) return accepted.fault();
  return CameraReplyText{result.value()};
}

// The shared path of the single-property updates. Their wrappers return the task without awaiting
// it, so the camera and texts are taken by value to outlive the wrapper's frame. The property
// stays a view, which holds only because each wrapper passes a string literal.
Task<Result<CameraReplyText>> updateSlot(CameraTarget camera, Role role, std::string_view property, std::string value,
                                         std::string imageSourceId) {
  // An id outside the accepted set ends here, before anything is sent.
  Result<int> sensor = OsdConfiguration::sensorOf(imageSourceId);
  if (sensor.isError()) co_return sensor.fault();
  auto query = KapiQuery::update();
  // The id goes into the query as it came, also when it is empty and the slot is therefore one of
  // sensor 1.
  query.add(slotKey(sensor.value(), role, property), value).add("ImageSourceId", imageSourceId);
  FetchResult result = co_await sendOsd(camera, query);
  co_return replyText(result);
}

// Camera key -> answer key: each slot's properties are answered as those of sensor 1's slot of the
// same role; Type only from the date-and-time slots, Text.Value only from the free-text slots.
const std::unordered_map<std::string, std::string>& answerKeys() {
  // A function-local static is initialised once, even with concurrent first calls, and the
  // returned reference stays valid afterwards.
  static const auto map = [] {
    std::unordered_map<std::string, std::string> m;
    constexpr std::array<std::string_view, 5> common{"Coordinates", "Enabled", "ScaleFactor.FontWeight",
                                                     "ScaleFactor.Height", "ScaleFactor.Width"};
    for (int sensor = 1; sensor <= 4; ++sensor)
      for (Role role : {cameraName, dateTime, freeText}) {
        // Both sides use the same role and property and differ only in the sensor. For sensor 2
        // and freeText, "OSD.6.Text.Value" maps to "OSD.3.Text.Value"; sensor 1's keys map to
        // themselves.
        auto add = [&](std::string_view property) { m[slotKey(sensor, role, property)] = slotKey(1, role, property); };
        for (auto property : common) add(property);
        if (role == dateTime) add("Type");
        if (role == freeText) add("Text.Value");
      }
    return m;
  }();
  return map;
}

}  // namespace

Reply toReply(const Result<CameraReplyText>& result) {
  if (result.isError()) return failureReply(result.fault());
  return successReply(Json{{"data", result.value().text}});
}

Reply toReply(const Result<OsdSettings>& result) {
  if (result.isError()) return failureReply(result.fault());
  Json body = Json::object();
  body["status"] = true;
  // The status stays true even when this says "Error": the read itself worked and the text only
  // reports what the reply mentions.
  body["error"] = result.value().mentionsError ? "Error" : "Success";
  // Keys from normaliseOsd start with "OSD.", so they cannot overwrite status or error.
  for (const auto& [k, v] : result.value().pairs) body[k] = v;
  return Reply::json(body, 200);
}

Result<int> OsdConfiguration::sensorOf(const std::string& imageSourceId) {
  if (imageSourceId.empty()) return 1;
  // The length is tested before the digit, so "12" is refused instead of being read as 1. For "3"
  // the character difference '3' - '0' gives 3.
  if (imageSourceId.size() == 1 && imageSourceId[0] >= '1' && imageSourceId[0] <= '4') return imageSourceId[0] - '0';
  return Result<int>::failure("Invalid parameter", FailureKind::badInput);
}

// Needs no sensor argument, because the map covers the slots of all four sensors: "OSD.5.Type" and
// "OSD.8.Type" both come out as "OSD.2.Type".
OsdSettings OsdConfiguration::normaliseOsd(std::string_view body) {
  const auto& keys = answerKeys();
  OrderedPairs pairs = CommonUtils::parseStrictPairs(body, [&](const std::string& key) {
    auto it = keys.find(key);
    // An unknown key gets the empty name, which marks the pair for removal below.
    return it == keys.end() ? std::string() : it->second;
  });
  std::erase_if(pairs, [](const auto& p) { return p.first.empty(); });
  // The search runs over the raw body and is case-sensitive, so it also sees lines whose pairs
  // were dropped above.
  return OsdSettings{body.find("Error") != std::string_view::npos, std::move(pairs)};
}

// For image source "3" this writes "OSD.7.Enabled", the first slot of that sensor.
Task<Result<CameraReplyText>> OsdConfiguration::updateOsdCameraNameEnabled(CameraTarget camera, std::string value,
                                                                           std::string imageSourceId) {
  return updateSlot(std::move(camera), cameraName, "Enabled", std::move(value), std::move(imageSourceId));
}

Task<Result<CameraReplyText>> OsdConfiguration::updateOsdCoordinatesPosition1(CameraTarget camera,
                                                                              std::string coordinates,
                                                                              std::string imageSourceId) {
  return updateSlot(std::move(camera), cameraName, "Coordinates", std::move(coordinates), std::move(imageSourceId));
}

Task<Result<CameraReplyText>> OsdConfiguration::updateOsdDateTimeEnabled(CameraTarget camera, std::string value,
                                                                         std::string imageSourceId) {
  return updateSlot(std::move(camera), dateTime, "Enabled", std::move(value), std::move(imageSourceId));
}

Task<Result<CameraReplyText>> OsdConfiguration::updateOsdDateTimePosition(CameraTarget camera, std::string coordinates,
                                                                          std::string imageSourceId) {
  return updateSlot(std::move(camera), dateTime, "Coordinates", std::move(coordinates), std::move(imageSourceId));
}

// Type belongs to the date-and-time slot alone; answerKeys lets it through for that role only, so
// the read returns what is written here.
Task<Result<CameraReplyText>> OsdConfiguration::updateOsdDateTimeFormat(CameraTarget camera, std::string format,
                                                                        std::string imageSourceId) {
  return updateSlot(std::move(camera), dateTime, "Type", std::move(format), std::move(imageSourceId));
}

Task<Result<CameraReplyText>> OsdConfiguration::updateOsdUserDefinedEnabled(CameraTarget camera, std::string value,
                                                                            std::string imageSourceId) {
  return updateSlot(std::move(camera), freeText, "Enabled", std::move(value), std::move(imageSourceId));
}

Task<Result<CameraReplyText>> OsdConfiguration::updateOsdUserDefinedPosition(CameraTarget camera,
                                                                             std::string coordinates,
                                                                             std::string imageSourceId) {
  return updateSlot(std::move(camera), freeText, "Coordinates", std::move(coordinates), std::move(imageSourceId));
}

// For image source "4" the key is "OSD.12.Text.Value", the last slot there is.
Task<Result<CameraReplyText>> OsdConfiguration::updateOsdTextValue(CameraTarget camera, std::string text,
                                                                   std::string imageSourceId) {
  return updateSlot(std::move(camera), freeText, "Text.Value", std::move(text), std::move(imageSourceId));
}

Task<Result<CameraReplyText>> OsdConfiguration::updateOsdTextSize(CameraTarget camera, std::string height,
                                                                  std::string width, std::string imageSourceId) {
  Result<int> sensor = sensorOf(imageSourceId);
  if (sensor.isError()) co_return sensor.fault();
  auto query = KapiQuery::update();
  // One request carries all nine size keys, so the three texts of a sensor get the same height and
  // width together. For sensor 2 these are slots 4, 5 and 6.
  for (Role role : {cameraName, dateTime, freeText}) {
    query.add(slotKey(sensor.value(), role, "ScaleFactor.FontWeight"), "70")
        .add(slotKey(sensor.value(), role, "ScaleFactor.Height"), height)
        .add(slotKey(sensor.value(), role, "ScaleFactor.Width"), width);
  }
  query.add("ImageSourceId", imageSourceId);
  FetchResult result = co_await sendOsd(camera, query);
  co_return replyText(result);
}

Task<Result<OsdSettings>> OsdConfiguration::getOsdConfigData(CameraTarget camera, std::string imageSourceId) {
  Result<int> sensor = sensorOf(imageSourceId);
  if (sensor.isError()) co_return sensor.fault();
  const int n = sensor.value();
  auto query = KapiQuery("element.cgi");
  query.add("action", "read");
  // Asks for whole slots, not single properties; sensor 2 requests OSD.4, OSD.5 and OSD.6.
  for (int slot = 3 * n - 2; slot <= 3 * n; ++slot) query.add("group", "OSD." + std::to_string(slot));
  // Unlike the updates, the read leaves the parameter out when no image source was named.
  if (!imageSourceId.empty()) query.add("ImageSourceId", imageSourceId);
  FetchResult result = co_await sendOsd(camera, query);
  // A failed fetch keeps its fault; a reply that came back is normalised without the
  // kapi::accepted check that updates go through.
  co_return std::move(result).then([](std::string body) { return normaliseOsd(body); });
}

}  // namespace cvm
