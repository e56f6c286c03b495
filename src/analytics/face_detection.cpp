/*
 * Writes single face detection settings to a camera and reads the group back as a filtered set.
 * The update methods differ in the element they name and in how an empty image source is sent;
 * they share one coroutine, which returns the pairs of the reply with their numbers kept. The read
 * goes to the camera's stored address instead, keeps the known settings of one image source and
 * renames them without its number.
 */
#include "analytics/face_detection.hpp"

#include <algorithm>

#include "analytics/analytics_common.hpp"
#include "core/camera/camera_setting_ops.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

std::string sourceOrFirst(const std::string& imageSourceId) { return imageSourceId.empty() ? "1" : imageSourceId; }

// Takes its strings by value because the public methods return this task without awaiting it:
// their own arguments are gone by the time it resumes, so a reference would dangle.
Task<Result<OrderedPairs>> faceUpdate(CameraTarget camera, std::string setting, std::string value,
                                      std::string imageSourceParam) {
  auto query = KapiQuery::update().add(setting, value);
  if (!imageSourceParam.empty()) query.add("ImageSourceId", imageSourceParam);
  FetchResult result = co_await analytics::getShared(camera, query);
  co_return co_await kapi::everyPairOf(std::move(result), kapi::ReplyTo::update);
}

std::string faceKey(const std::string& imageSourceId, std::string_view setting) {
  return "FaceDetect." + sourceOrFirst(imageSourceId) + "." + std::string(setting);
}

}  // namespace

// With an empty image source this sends "FaceDetect.1.Action" together with ImageSourceId 1, where
// the methods below send the numbered element alone.
Task<Result<OrderedPairs>> FaceDetection::updateFaceDetectionAction(CameraTarget camera, std::string imageSourceId,
                                                                    std::string value) {
  return faceUpdate(std::move(camera), faceKey(imageSourceId, "Action"), std::move(value), sourceOrFirst(imageSourceId));
}

Task<Result<OrderedPairs>> FaceDetection::updateEnhanceFaces(CameraTarget camera, std::string imageSourceId, std::string value) {
  // The image source is copied, not moved: faceKey reads it in the same call, and the order in
  // which arguments are evaluated is not fixed.
  return faceUpdate(std::move(camera), faceKey(imageSourceId, "Enhanced"), std::move(value), imageSourceId);
}

Task<Result<OrderedPairs>> FaceDetection::updateHighLightFaces(CameraTarget camera, std::string imageSourceId, std::string value) {
  return faceUpdate(std::move(camera), faceKey(imageSourceId, "BoxEnabled"), std::move(value), imageSourceId);
}

Task<Result<OrderedPairs>> FaceDetection::updateEnableFaceDetection(CameraTarget camera, std::string imageSourceId,
                                                                    std::string value) {
  return faceUpdate(std::move(camera), faceKey(imageSourceId, "Enabled"), std::move(value), imageSourceId);
}

Task<Result<FaceDetectionSettings>> FaceDetection::getFaceDetectionData(CameraTarget camera, std::string imageSourceId) {
  // Without an image source the whole group is requested, and the filter below picks source 1 out
  // of it.
  auto query = imageSourceId.empty() ? KapiQuery::read("FaceDetect")
                                     : std::move(KapiQuery::read("FaceDetect." + imageSourceId).add("ImageSourceId", imageSourceId));
  FetchResult result = co_await analytics::getAtStoredAddress(camera, query);
  // Copied first, because the result is moved into mappedPairs below and its text is needed again
  // at the end.
  const std::string body = result.isSuccess() ? result.value() : std::string();
  // Only the settings of this image source, named without its number.
  const std::string prefix = "FaceDetect." + sourceOrFirst(imageSourceId) + ".";
  // Skips the 11 characters of "FaceDetect." and the closing dot, so "FaceDetect.2." tests just
  // "2". A source that is not all digits leaves the keys unshortened.
  const bool numbered = std::all_of(prefix.begin() + 11, prefix.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
  auto settings = analytics::mappedPairs(std::move(result), kapi::ReplyTo::read, [&](const std::string& key) -> std::string {
    static constexpr std::string_view kSettings[] = {"Action", "BoxEnabled", "Direction", "Enabled",
                                                     "Enhanced", "MinFaceSize", "Threshold"};
    // The dot that ends the prefix keeps source 1 from matching "FaceDetect.10.Enabled". An empty
    // name marks a key that is not answered.
    if (!key.starts_with(prefix)) return {};
    const std::string_view setting = std::string_view(key).substr(prefix.size());
    if (std::find(std::begin(kSettings), std::end(kSettings), setting) == std::end(kSettings)) return {};
    return numbered ? "FaceDetect." + std::string(setting) : key;
  });
  if (settings.isError()) co_return settings.fault();
  // A reply can yield settings and still mention "Error" somewhere; its full text then travels
  // with them, otherwise that text is empty.
  co_return FaceDetectionSettings{std::move(settings).value(),
                                  body.find("Error") != std::string::npos ? body : std::string()};
}

}  // namespace cvm
