/*
 * Carries the exposure settings of a sensor as optional texts, with one key list in fields() that
 * sets both the names and their order in the JSON.
 */
#pragma once
#include <optional>
#include <string>

#include "bulk/model/template_values.hpp"

namespace cvm {

// Exposure and flicker settings of one sensor, each the camera's own value text.
struct BulkPictureBasic {
  std::optional<std::string> corridor_mode;  // the sensor's picture rotation
  std::optional<std::string> exposure_profile;
  std::optional<std::string> exposure_method;
  // Limits, gains and times are texts too, so no number is parsed or rounded on the way through.
  std::optional<std::string> min_exposure;
  std::optional<std::string> max_exposure;
  std::optional<std::string> exposure_offset;
  std::optional<std::string> max_gain;
  std::optional<std::string> exposure;  // manual exposure time
  std::optional<std::string> manual_gain;
  std::optional<std::string> frequency;
  // The key is in camel case, unlike its neighbours, and has to stay so for existing templates to
  // be read.
  std::optional<std::string> flickerMode;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("corridor_mode", r.corridor_mode);
    v.optional("exposure_profile", r.exposure_profile);
    v.optional("exposure_method", r.exposure_method);
    v.optional("min_exposure", r.min_exposure);
    v.optional("max_exposure", r.max_exposure);
    v.optional("exposure_offset", r.exposure_offset);
    v.optional("max_gain", r.max_gain);
    v.optional("exposure", r.exposure);
    v.optional("manual_gain", r.manual_gain);
    v.optional("frequency", r.frequency);
    v.optional("flickerMode", r.flickerMode);
  }
  static BulkPictureBasic fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkPictureBasic&) const = default;
};

}  // namespace cvm
