#pragma once
// Imaging service (2.0): the four basic picture values and their ranges.
#include <optional>
#include <string>

#include "util/runtime.hpp"
#include "onvif/onvif_client.hpp"

namespace cvm::onvif {

struct ImagingSettings {
  std::optional<double> brightness, colorSaturation, contrast, sharpness;
  static ImagingSettings fromMap(const Json& map);
  Json toJson() const;  // {"Brightness", "ColorSaturation", "Contrast", "Sharpness"}
  std::string buildXml() const;
};

struct DoubleRange {
  double min = 0, max = 0;
};

struct ImagingOptions {
  std::optional<DoubleRange> brightness, colorSaturation, contrast, sharpness;
  static ImagingOptions fromMap(const Json& map);
  Json toJson() const;  // each a {"Min", "Max"} or null
};

struct GetImageSettingsResponse {
  ImagingSettings imagingSettings;
  static GetImageSettingsResponse fromMap(const Json& map);
  Json toJson() const { return Json{{"ImagingSettings", imagingSettings.toJson()}}; }
  std::string toString() const { return toJson().dump(); }
};

struct GetOptionsResponse {
  ImagingOptions imagingOptions;
  static GetOptionsResponse fromMap(const Json& map);
  Json toJson() const { return Json{{"ImagingOptions", imagingOptions.toJson()}}; }
};

struct ImagingRequestExtension {
  // Each throws OnvifError when the token is not 1 to 64 characters long.
  static std::string getImagingSettings(const std::string& sourceToken);
  static std::string getOptions(const std::string& sourceToken);
  static std::string setImagingSettings(const std::string& sourceToken, const ImagingSettings& settings);
};

// Sent in the client's own secured envelope to the connection's imaging service.
struct PictureSettings {
  static Task<ImagingSettings> getImagingSettings(const OnvifConnection& c, std::string sourceToken);
  static Task<bool> setImagingSettings(const OnvifConnection& c, std::string sourceToken, ImagingSettings settings);
  static Task<ImagingOptions> getOptions(const OnvifConnection& c, std::string sourceToken);
};

}  // namespace cvm::onvif
