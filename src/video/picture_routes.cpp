// The picture, exposure, stabilisation, security mode, stream and lens routes: read the camera and
// the values, call one VideoConfiguration operation, answer its result.
#include "video/picture_routes.hpp"

#include <initializer_list>
#include <stdexcept>
#include <tuple>

#include "core/camera/camera_reply.hpp"
#include "video/video_configuration.hpp"

namespace cvm {
namespace {

using C = VideoConfiguration;
using ValueOp = Task<Result<OrderedPairs>> (*)(CameraTarget, std::string, std::string);
using SourceOp = Task<Result<OrderedPairs>> (*)(CameraTarget, std::string);
using StreamOp = Task<Result<OrderedPairs>> (*)(CameraTarget, std::string, std::string, std::string, std::string);

// Routes whose address and MAC the operation checks: a missing or unusable one is "Invalid parameter".
const TargetRules kChecked{.answer = MissingAnswer::invalidParameter};

// A value the operation checks: "Invalid parameter" when absent.
std::string checked(const Request& r, std::string_view name) { return r.require(name, MissingAnswer::invalidParameter); }
// Uses the default answer of require, also on the routes whose other values answer "Invalid
// parameter" when absent.
std::string source(const Request& r) { return r.require("imageSourceId"); }

// The focus position: absent is "Invalid parameter" (nothing is sent); a text that is not a number
// fails the handler.
double focusOf(const Request& r) {
  // Only presence and number format are settled here; the range 0 to 100 is checked by
  // ptzAbsoluteMove.
  auto text = r.param("focus");
  if (!text) throw InvalidParameter("focus");
  auto focus = C::readNumber(*text);
  if (!focus) throw std::invalid_argument("focus is not a number");
  return *focus;
}

// Updates of one value and the image source; every parameter required.
struct ValueRoute {
  // The path is matched as spelt, and callers depend on that spelling.
  const char* path;
  const char* value;  // the query parameter of the value
  // A plain function pointer works because the operations are static; it takes the value before
  // the image source id, and swapping the two would still compile.
  ValueOp op;
};

// Registers one GET route per entry, with the default target rules. The entries hold only pointers
// to literals and functions, so copying them is enough to keep a route working after the list is
// gone.
void valueRoutes(RouteTable& t, std::initializer_list<ValueRoute> routes) {
  for (const auto& [path, value, op] : routes) {
    // The captures copy the pointers. A reference to the table entry would dangle, because
    // handlers run long after this loop has ended.
    t.get(path, cameraRoute([value = value, op = op](CameraTarget c, const Request& r) {
            return op(std::move(c), r.require(value), source(r));
          }));
  }
}

// Updates of one value and the image source whose address, MAC and value the operation checks.
void checkedValueRoutes(RouteTable& t, std::initializer_list<ValueRoute> routes) {
  for (const auto& [path, value, op] : routes) {
    t.get(path, cameraRoute([value = value, op = op](CameraTarget c, const Request& r) {
            // Read in its own statement because the order in which function arguments are
            // evaluated is not fixed. With both parameters missing, the image source is the one
            // reported.
            std::string id = source(r);
            return op(std::move(c), checked(r, value), std::move(id));
          }, kChecked));
  }
}

// For operations that need nothing but the camera and image source. The rules are the caller's
// choice, since such routes exist both with the default handling of a missing address and with
// kChecked.
void sourceRoutes(RouteTable& t, std::initializer_list<std::pair<const char*, SourceOp>> routes, TargetRules rules) {
  for (const auto& [path, op] : routes)
    t.get(path, cameraRoute([op = op](CameraTarget c, const Request& r) { return op(std::move(c), source(r)); }, rules));
}

}  // namespace

void registerVideoConfigurationRoutes(RouteTable& t) {
  // The query name differs from route to route: most take "value", while exposure routes name
  // their own, such as "minExposure". The name in the middle column must match what the browser
  // sends, not the camera key, which the operation chooses.
  valueRoutes(t, {
      {"/api/updatePictureAdjustmentBrightness", "value", &C::updatePictureAdjustmentBrightness},
      {"/api/updatePictureAdjustmentContrast", "value", &C::updatePictureAdjustmentContrast},
      {"/api/updatePictureAdjustmentSaturation", "value", &C::updatePictureAdjustmentSaturation},
      {"/api/updatePictureAdjustmentHue", "value", &C::updatePictureAdjustmentHue},
      {"/api/updatePictureAdjustmentSharpness", "value", &C::updatePictureAdjustmentSharpness},
      {"/api/updatePictureAdjustmentDefaults", "value", &C::updatePictureAdjustmentDefaults},
      {"/api/exposureProfile", "exposureProfile", &C::exposureProfile},
      {"/api/upDateExposureMethod", "exposureMethodType", &C::upDateExposureMethod},
      {"/api/upDateMinExposure", "minExposure", &C::upDateMinExposure},
      {"/api/upDateMaxExposure", "maxExposure", &C::upDateMaxExposure},
      {"/api/updateExposureOffset", "exposureOffset", &C::upDateExposureOffset},
      {"/api/upDateMaxGain", "maxGain", &C::upDateMaxGain},
      {"/api/upDateManualIris", "manualIris", &C::upDateManualIris},
      {"/api/upDateExposureTime", "exposureTime", &C::upDateExposureTime},
      {"/api/upDateManualGain", "manualGain", &C::upDateManualGain},
      {"/api/upDateWBMode", "mode", &C::upDateWBMode},
      {"/api/upDateWBManualRGain", "value", &C::upDateWBManualRGain},
      {"/api/upDateWBManualBGain", "value", &C::upDateWBManualBGain},
      {"/api/upDateDTNConfiguredThreshold", "value", &C::upDateDTNConfiguredThreshold},
      {"/api/upDateNTDConfiguredThreshold", "value", &C::upDateNTDConfiguredThreshold},
  });
  // The empty braces select default target rules. The operation behind
  // /api/saveSecurityConfiguration sends a read of Security.Mode and changes nothing on the
  // camera.
  sourceRoutes(t, {
      {"/api/getPictureAdjustmentData", &C::getPictureAdjustmentData},
      {"/api/upDatePictureBasicExposureDefault", &C::upDatePictureBasicExposureDefault},
      {"/api/getPictureProfileExposureData", &C::getPictureProfileExposureData},
      {"/api/saveSecurityConfiguration", &C::getSecurityConfiguration},
      {"/api/startCalibration", &C::startCalibration},
  }, {});
  // Both thresholds are required for each mode, although upDateNightMode sends them only when the
  // mode is "Auto".
  t.get("/api/upDateNightMode", cameraRoute([](CameraTarget c, const Request& r) {
          return C::upDateNightMode(std::move(c), r.require("mode"), r.require("dtnConfigThreshold"),
                                    r.require("ntdConfigThreshold"), source(r));
        }));

  // Takes no image source: the stabilisation mode is written and read without an ImageSourceId.
  t.get("/api/updateImageStabilizationLevel", cameraRoute([](CameraTarget c, const Request& r) {
          return C::updateImageStabilizationLevel(std::move(c), r.require("level"));
        }));
  t.get("/api/getImageStabilizationData",
        cameraRoute([](CameraTarget c, const Request&) { return C::getImageStabilizationData(std::move(c)); }));
  // Query names are matched literally, so "frequnecy" has to stay as it is for existing callers.
  // Of these four operations, updateCorridorMode also compares the value with a fixed list of
  // words.
  checkedValueRoutes(t, {
      {"/api/updateFlickerless", "flickerless", &C::updateFlickerless},
      {"/api/updateFequency", "frequnecy", &C::updateFrequency},
      {"/api/updateCorridorMode", "rotation", &C::updateCorridorMode},
      {"/api/enableWDR", "wdrType", &C::enableWDR},
  });
  t.get("/api/updateElementCgiKeyValue", cameraRoute([](CameraTarget c, const Request& r) {
          std::string id = source(r);
          // The id, key and value are read in this order, so the first one absent decides the
          // answer. The value can be read inside the call because nothing else there can fail for
          // lack of a parameter.
          std::string key = checked(r, "key");
          return C::updateElementCgiKeyValue(std::move(c), std::move(key), checked(r, "value"), std::move(id));
        }, kChecked));

  // Registered by hand because the operation answers StreamSettings, while SourceOp, and so
  // sourceRoutes, accepts only operations that answer OrderedPairs.
  t.get("/api/getImageSource", cameraRoute([](CameraTarget c, const Request& r) {
          return C::getImageSourceDetail(std::move(c), source(r));
        }, kChecked));
  t.get("/api/getStream", cameraRoute([](CameraTarget c, const Request& r) {
          std::string id = source(r);
          return C::streamDetail(std::move(c), checked(r, "streamNumber"), std::move(id));
        }, kChecked));
  // The two routes share four parameters and differ only in the value's name and the operation.
  // Stream "1", codec "H264" and rateControl end up in the key "Stream.1.H264.RateControl".
  for (auto [path, value, op] : {std::tuple<const char*, const char*, StreamOp>{"/api/updateRateControl", "rateControl",
                                                                                &C::updateRateControl},
                                  {"/api/updateQuality", "quality", &C::updateQuality}}) {
    t.get(path, cameraRoute([value = value, op = op](CameraTarget c, const Request& r) {
            // Separate statements fix the order of the checks: image source, stream number, codec
            // and last the value.
            std::string id = source(r);
            std::string stream = checked(r, "streamNumber");
            std::string codec = checked(r, "codec");
            // The argument order is stream, codec, value, id. All four are strings, so a mix-up
            // would not be caught by the compiler.
            return op(std::move(c), std::move(stream), std::move(codec), checked(r, value), std::move(id));
          }, kChecked));
  }

  t.get("/api/absoluteMove", cameraRoute([](CameraTarget c, const Request& r) {
          // The image source is required before the focus is parsed, so a request lacking both is
          // answered for the image source.
          std::string id = source(r);
          return C::ptzAbsoluteMove(std::move(c), std::move(id), focusOf(r));
        }, kChecked));
  // Both operations answer OrderedPairs, so they fit the shared helper, here with the checked
  // rules: a missing address or MAC is "Invalid parameter".
  sourceRoutes(t, {
      {"/api/ptzStatus", &C::ptzStatus},
      {"/api/videoAutoFocus", &C::videoAutoFocus},
  }, kChecked);
  // LensStatus is a result type of its own, which keeps this route out of the sourceRoutes table
  // above.
  t.get("/api/lensStatus", cameraRoute([](CameraTarget c, const Request& r) {
          return C::getLensStatus(std::move(c), source(r));
        }, kChecked));
  // Has the default target rules, unlike the lens routes before it, so a missing address or MAC is
  // not answered with the kChecked rule.
  t.get("/api/pictureSettingStatus", cameraRoute([](CameraTarget c, const Request& r) {
          return C::pictureSettingStatus(std::move(c), source(r));
        }));
}

}  // namespace cvm
