/*
 * Reads and writes the picture values of a video source through the ONVIF imaging service, and
 * reads their allowed ranges. A call builds its body first, which checks the token, then looks up
 * the imaging address, sends the body and maps the JSON reply to a model. Brightness, saturation,
 * contrast and sharpness keep one fixed order in the key table and the model fields, and the
 * mapping depends on it.
 */
#include "onvif/imaging_ext.hpp"

#include "onvif/media_ext.hpp"
#include "onvif/onvif_log.hpp"

namespace cvm::onvif {
namespace {

using U = OnvifUtil;

// Indexes follow the field order of ImagingSettings and ImagingOptions, whose fromMap fills the
// fields by position: swapping the middle two keys would put Contrast into colorSaturation.
constexpr const char* kKeys[] = {"Brightness", "ColorSaturation", "Contrast", "Sharpness"};

Json value(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A missing map gives no range; once the map is there, both bounds are read through required and
// not filled in with 0.
std::optional<DoubleRange> doubleRangeOf(const Json* map) {
  if (!map) return std::nullopt;
  return DoubleRange{U::doubleMappedFromXml(U::required(*map, "Min")), U::doubleMappedFromXml(U::required(*map, "Max"))};
}

Json rangeJson(const std::optional<DoubleRange>& r) {
  return r ? Json{{"Min", r->min}, {"Max", r->max}} : Json(nullptr);
}

// <operation xmlns="(imaging namespace)"><VideoSourceToken>token</VideoSourceToken>settings</operation>
XmlFragment imagingBody(XmlName operation, const std::string& token, const XmlFragment& settings = {}) {
  // Checked before anything is written, so a token of 0 or 65 bytes stops here and no request goes
  // out.
  if (!isReferenceToken(token)) throw OnvifError("A video source token must be 1 to 64 characters long");
  XmlWriter w;
  w.open(operation).attribute("xmlns", ns::kImaging).element("VideoSourceToken", token);
  return w.fragment(settings).close().finish();
}

const std::string& imagingAddress(const OnvifConnection& c) {
  if (!c.imagingService()) throw OnvifError("No imaging service");
  return *c.imagingService();
}

}  // namespace

ImagingSettings ImagingSettings::fromMap(const Json& map) {
  return {U::nullableDoubleMappedFromXml(U::child(map, kKeys[0])), U::nullableDoubleMappedFromXml(U::child(map, kKeys[1])),
          U::nullableDoubleMappedFromXml(U::child(map, kKeys[2])), U::nullableDoubleMappedFromXml(U::child(map, kKeys[3]))};
}

Json ImagingSettings::toJson() const {
  return Json{{kKeys[0], value(brightness)}, {kKeys[1], value(colorSaturation)}, {kKeys[2], value(contrast)},
              {kKeys[3], value(sharpness)}};
}

XmlFragment ImagingSettings::buildXml() const {
  // Keeps absence apart from zero: an unset value stays an empty optional, while 0.0 is formatted
  // like other numbers.
  auto decimal = [](const std::optional<double>& v) {
    return v ? std::optional<std::string>(formatDecimal(*v)) : std::nullopt;
  };
  XmlWriter w;
  // Binds tt for the four children, which follow the schema's sequence. ImagingSettings itself has
  // no prefix and takes the default namespace that imagingBody sets on the operation around it.
  w.open("ImagingSettings").attribute("xmlns:tt", ns::kSchema);
  w.element("tt:Brightness", decimal(brightness)).element("tt:ColorSaturation", decimal(colorSaturation));
  w.element("tt:Contrast", decimal(contrast)).element("tt:Sharpness", decimal(sharpness));
  return w.close().finish();
}

ImagingOptions ImagingOptions::fromMap(const Json& map) {
  return {doubleRangeOf(U::child(map, kKeys[0])), doubleRangeOf(U::child(map, kKeys[1])), doubleRangeOf(U::child(map, kKeys[2])),
          doubleRangeOf(U::child(map, kKeys[3]))};
}

Json ImagingOptions::toJson() const {
  return Json{{kKeys[0], rangeJson(brightness)}, {kKeys[1], rangeJson(colorSaturation)},
              {kKeys[2], rangeJson(contrast)}, {kKeys[3], rangeJson(sharpness)}};
}

GetImageSettingsResponse GetImageSettingsResponse::fromMap(const Json& map) {
  return {ImagingSettings::fromMap(U::required(map, "ImagingSettings"))};
}

GetOptionsResponse GetOptionsResponse::fromMap(const Json& map) {
  return {ImagingOptions::fromMap(U::required(map, "ImagingOptions"))};
}

XmlFragment ImagingRequestExtension::getImagingSettings(const std::string& sourceToken) {
  return imagingBody("GetImagingSettings", sourceToken);
}

XmlFragment ImagingRequestExtension::getOptions(const std::string& sourceToken) {
  return imagingBody("GetOptions", sourceToken);
}

XmlFragment ImagingRequestExtension::setImagingSettings(const std::string& sourceToken,
                                                        const ImagingSettings& settings) {
  return imagingBody("SetImagingSettings", sourceToken, settings.buildXml());
}

Task<ImagingSettings> PictureSettings::getImagingSettings(const OnvifConnection& c, std::string sourceToken) {
  // Built ahead of the address lookup, so a bad token is the error raised even when the connection
  // also has no imaging service. The token is the coroutine's own copy, but c is a reference and
  // has to stay alive until the task ends.
  XmlFragment body = ImagingRequestExtension::getImagingSettings(sourceToken);
  OnvifLog::debug(kImagingLogger, "getImageSettings");
  Json reply = co_await c.securedRequest(imagingAddress(c), std::move(body));
  co_return GetImageSettingsResponse::fromMap(U::required(reply, "GetImagingSettingsResponse")).imagingSettings;
}

Task<bool> PictureSettings::setImagingSettings(const OnvifConnection& c, std::string sourceToken,
                                               ImagingSettings settings) {
  XmlFragment body = ImagingRequestExtension::setImagingSettings(sourceToken, settings);
  OnvifLog::debug(kImagingLogger, "setImagingSettings");
  // The reply is not inspected: getting past this line without an exception is what counts as
  // success, so the result is never false.
  co_await c.securedRequest(imagingAddress(c), std::move(body));
  co_return true;
}

Task<ImagingOptions> PictureSettings::getOptions(const OnvifConnection& c, std::string sourceToken) {
  XmlFragment body = ImagingRequestExtension::getOptions(sourceToken);
  OnvifLog::debug(kImagingLogger, "getImageSettings");
  Json reply = co_await c.securedRequest(imagingAddress(c), std::move(body));
  co_return GetOptionsResponse::fromMap(U::required(reply, "GetOptionsResponse")).imagingOptions;
}

}  // namespace cvm::onvif
