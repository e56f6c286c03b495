/*
 * Carries the picture settings of a sensor, numbers for the four sliders and text for the named
 * levels and modes, under one key list in fields().
 */
#pragma once
#include <optional>
#include <string>

#include "bulk/model/template_values.hpp"

namespace cvm {

// Picture settings of one sensor.
struct BulkVideo {
  // Zero is a real setting here; only an optional without a value means that the template says
  // nothing.
  std::optional<double> brightness;
  std::optional<double> contrast;
  std::optional<double> saturation;
  std::optional<double> sharpness;
  // The JSON key has this same spelling, so correcting it in fields() would change the template
  // format.
  std::optional<bool> ir_iluminator;
  std::optional<std::string> wdr_level;
  std::optional<std::string> day_night_mode;
  std::optional<std::string> day_night_sensitivity;
  std::optional<std::string> night_day_sensitivity;
  std::optional<std::string> white_balance;
  // Text, unlike brightness: a JSON number here is the wrong kind.
  std::optional<std::string> red;
  std::optional<std::string> blue;
  std::optional<std::string> defog;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("brightness", r.brightness);
    v.optional("contrast", r.contrast);
    v.optional("saturation", r.saturation);
    v.optional("sharpness", r.sharpness);
    v.optional("ir_iluminator", r.ir_iluminator);
    v.optional("wdr_level", r.wdr_level);
    v.optional("day_night_mode", r.day_night_mode);
    v.optional("day_night_sensitivity", r.day_night_sensitivity);
    v.optional("night_day_sensitivity", r.night_day_sensitivity);
    v.optional("white_balance", r.white_balance);
    v.optional("red", r.red);
    v.optional("blue", r.blue);
    v.optional("defog", r.defog);
  }
  static BulkVideo fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkVideo&) const = default;
};

}  // namespace cvm
