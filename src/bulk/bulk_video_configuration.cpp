/*
 * Builds the update queries for a camera's picture settings, sends them and judges the answers. An
 * update method wraps its XML twin: the twin puts key, value and image source into a query, send
 * turns that into a URL and fetches it with the record's login, and judged reduces the answer to
 * success or failure. A caller that needs the raw answer can use the twin alone. No state is kept
 * between calls, so the order in which settings reach a camera is up to the caller.
 */
#include "bulk/bulk_video_configuration.hpp"

#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;
using C = BulkVideoConfiguration;

// "element.cgi?action=update&<key>=<value>&ImageSourceId=<id>" at the request's address, with the
// record's scheme and the builders' port.
Task<FetchResult> send(const CameraTarget& camera, KapiQuery query) {
  return kapi::fetchGet(camera.login(), kapi::urlB1(camera.record(), camera.ip(), query));
}

// The camera and the texts are taken by value so that they live in the coroutine's frame until the
// answer is there. The key is only a view: callers here pass string literals, and a key built at
// run time would have to outlive the task.
Task<FetchResult> sendKey(CameraTarget camera, std::string_view key, std::string value, std::string imageSourceId) {
  auto query = KapiQuery::update();
  query.add(key, value).add("ImageSourceId", imageSourceId);
  FetchResult result = co_await send(camera, std::move(query));
  co_return result;
}

// Takes over the request's task and awaits it, so the raw answer of an XML twin becomes the Result
// its update returns.
Task<Result<Done>> judged(Task<FetchResult> request) {
  FetchResult result = co_await std::move(request);
  co_return kapi::accepted(result);
}

// Maps 0 to "-100", 50 to "0" and 75 to "50". Nothing is clamped, so the caller must keep the
// level within 0 to 100 for the result to stay within the camera's scale.
std::string levelText(long long level) { return std::to_string(2 * level - 100); }

}  // namespace

// Does not go through sendKey, which carries a single setting: here the illumination, both
// thresholds and the mode travel in one query, so a call always overwrites the camera's day and
// night mode too.
Task<FetchResult> C::updateIlluminatorXML(CameraTarget camera, std::string value, std::string imageSourceId) {
  auto query = KapiQuery::update();
  query.add("ImageSource.Device.IR.IlluminationControl", value)
      .add("ImageSource.Device.DayNight.DTNConfiguredThreshold", "3")
      .add("ImageSource.Device.DayNight.NTDConfiguredThreshold", "3")
      .add("ImageSource.Device.DayNight.Mode", "Auto")
      .add("ImageSourceId", imageSourceId);
  FetchResult result = co_await send(camera, std::move(query));
  co_return result;
}
C::Update C::updateIlluminator(CameraTarget c, std::string v, std::string id) {
  return judged(updateIlluminatorXML(std::move(c), std::move(v), std::move(id)));
}

Task<FetchResult> C::updateRedXML(CameraTarget c, std::string v, int id) {
  return sendKey(std::move(c), "ImageSource.WB.Manual.RGain", std::move(v), std::to_string(id));
}
C::Update C::updateRed(CameraTarget c, std::string v, int id) { return judged(updateRedXML(std::move(c), std::move(v), id)); }

Task<FetchResult> C::updateBlueXML(CameraTarget c, std::string v, int id) {
  return sendKey(std::move(c), "ImageSource.WB.Manual.BGain", std::move(v), std::to_string(id));
}
C::Update C::updateBlue(CameraTarget c, std::string v, int id) { return judged(updateBlueXML(std::move(c), std::move(v), id)); }

// The Video menu runs its white balance step before blue and red, and runs those two only when the
// template's mode is "Manual".
Task<FetchResult> C::updateWhiteBalanceXML(CameraTarget c, std::string v, int id) {
  return sendKey(std::move(c), "ImageSource.WB.Mode", std::move(v), std::to_string(id));
}
C::Update C::updateWhiteBalance(CameraTarget c, std::string v, int id) {
  return judged(updateWhiteBalanceXML(std::move(c), std::move(v), id));
}

Task<FetchResult> C::updateAutoDefogXML(CameraTarget c, std::string v, int id) {
  return sendKey(std::move(c), "ImageSource.Exposure.Auto.Defog", std::move(v), std::to_string(id));
}
C::Update C::updateAutoDefog(CameraTarget c, std::string v, int id) {
  return judged(updateAutoDefogXML(std::move(c), std::move(v), id));
}

Task<FetchResult> C::updateWDRXML(CameraTarget c, std::string v, int id) {
  return sendKey(std::move(c), "ImageSource.Exposure.Auto.WdrMode", std::move(v), std::to_string(id));
}
C::Update C::updateWDR(CameraTarget c, std::string v, int id) { return judged(updateWDRXML(std::move(c), std::move(v), id)); }

// The level stays a number up to this point and is converted once, by levelText; a caller that had
// already scaled it would get it scaled twice.
Task<FetchResult> C::updateSharpnessXML(CameraTarget c, long long level, int id) {
  return sendKey(std::move(c), "ImageSource.Sensor.Sharpness", levelText(level), std::to_string(id));
}
C::Update C::updateSharpness(CameraTarget c, long long level, int id) {
  return judged(updateSharpnessXML(std::move(c), level, id));
}

Task<FetchResult> C::updateSaturationXML(CameraTarget c, long long level, int id) {
  return sendKey(std::move(c), "ImageSource.Sensor.Saturation", levelText(level), std::to_string(id));
}
C::Update C::updateSaturation(CameraTarget c, long long level, int id) {
  return judged(updateSaturationXML(std::move(c), level, id));
}

Task<FetchResult> C::updateContrastXML(CameraTarget c, long long level, int id) {
  return sendKey(std::move(c), "ImageSource.Sensor.Contrast", levelText(level), std::to_string(id));
}
C::Update C::updateContrast(CameraTarget c, long long level, int id) {
  return judged(updateContrastXML(std::move(c), level, id));
}

Task<FetchResult> C::updateBrightnessXML(CameraTarget c, long long level, int id) {
  return sendKey(std::move(c), "ImageSource.Sensor.Brightness", levelText(level), std::to_string(id));
}
C::Update C::updateBrightness(CameraTarget c, long long level, int id) {
  return judged(updateBrightnessXML(std::move(c), level, id));
}

// Both parameters are passed on as the request's text, without a check of their range here.
Handler updateIlluminatorRoute() {
  return cameraRoute([](CameraTarget camera, const Request& r) {
    return C::updateIlluminator(std::move(camera), r.require("value"), r.require("imageSourceId"));
  });
}

}  // namespace cvm
