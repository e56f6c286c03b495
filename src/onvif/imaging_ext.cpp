#include "onvif/imaging_ext.hpp"

#include <fmt/format.h>

#include "onvif/media_ext.hpp"
#include "onvif/onvif_log.hpp"

namespace cvm::onvif {
namespace {

using U = OnvifUtil;

constexpr const char* kKeys[] = {"Brightness", "ColorSaturation", "Contrast", "Sharpness"};

Json value(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<DoubleRange> rangeOf(const Json* map) {
  if (!map) return std::nullopt;
  return DoubleRange{U::doubleMappedFromXml(U::required(*map, "Min")), U::doubleMappedFromXml(U::required(*map, "Max"))};
}

Json rangeJson(const std::optional<DoubleRange>& r) {
  return r ? Json{{"Min", r->min}, {"Max", r->max}} : Json(nullptr);
}

std::string tokenElement(const std::string& token) {
  if (!isReferenceToken(token)) throw OnvifError("A video source token must be 1 to 64 characters long");
  return element("VideoSourceToken", std::optional<std::string>(token));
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

std::string ImagingSettings::buildXml() const {
  auto el = [](const char* name, const std::optional<double>& v) {
    return element(std::string("tt:") + name, v ? std::optional<std::string>(formatDecimal(*v)) : std::nullopt);
  };
  return fmt::format(R"(<ImagingSettings xmlns:tt="{}">{}{}{}{}</ImagingSettings>)", ns::kSchema,
                     el(kKeys[0], brightness), el(kKeys[1], colorSaturation), el(kKeys[2], contrast),
                     el(kKeys[3], sharpness));
}

ImagingOptions ImagingOptions::fromMap(const Json& map) {
  return {rangeOf(U::child(map, kKeys[0])), rangeOf(U::child(map, kKeys[1])), rangeOf(U::child(map, kKeys[2])),
          rangeOf(U::child(map, kKeys[3]))};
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

std::string ImagingRequestExtension::getImagingSettings(const std::string& sourceToken) {
  return fmt::format(R"(<GetImagingSettings xmlns="{}">{}</GetImagingSettings>)", ns::kImaging, tokenElement(sourceToken));
}

std::string ImagingRequestExtension::getOptions(const std::string& sourceToken) {
  return fmt::format(R"(<GetOptions xmlns="{}">{}</GetOptions>)", ns::kImaging, tokenElement(sourceToken));
}

std::string ImagingRequestExtension::setImagingSettings(const std::string& sourceToken,
                                                        const ImagingSettings& settings) {
  return fmt::format(R"(<SetImagingSettings xmlns="{}">{}{}</SetImagingSettings>)", ns::kImaging,
                     tokenElement(sourceToken), settings.buildXml());
}

Task<ImagingSettings> PictureSettings::getImagingSettings(const OnvifConnection& c, std::string sourceToken) {
  std::string body = ImagingRequestExtension::getImagingSettings(sourceToken);
  OnvifLog::debug(kImagingLogger, "getImageSettings");
  Json reply = co_await c.securedRequest(imagingAddress(c), body);
  co_return GetImageSettingsResponse::fromMap(U::required(reply, "GetImagingSettingsResponse")).imagingSettings;
}

Task<bool> PictureSettings::setImagingSettings(const OnvifConnection& c, std::string sourceToken,
                                               ImagingSettings settings) {
  std::string body = ImagingRequestExtension::setImagingSettings(sourceToken, settings);
  OnvifLog::debug(kImagingLogger, "setImagingSettings");
  co_await c.securedRequest(imagingAddress(c), body);
  co_return true;
}

Task<ImagingOptions> PictureSettings::getOptions(const OnvifConnection& c, std::string sourceToken) {
  std::string body = ImagingRequestExtension::getOptions(sourceToken);
  OnvifLog::debug(kImagingLogger, "getImageSettings");
  Json reply = co_await c.securedRequest(imagingAddress(c), body);
  co_return GetOptionsResponse::fromMap(U::required(reply, "GetOptionsResponse")).imagingOptions;
}

}  // namespace cvm::onvif
