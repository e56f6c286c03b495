#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bulk/model/template_values.hpp"

namespace cvm {

// One alarm input; applied inputs are numbered by their place in the list, from 1.
struct AlarmInputConfig {
  std::int64_t id = 0;
  bool enabled = true;
  std::string name;  // carried, not applied
  std::string normalState = "Open";
  std::string action = "Fault action 1";
  std::string status = "Open";  // as the browser last saw it; carried, not applied

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("id", r.id);
    v.withDefault("enabled", r.enabled, true);
    v.required("name", r.name);
    v.withDefault("normalState", r.normalState, std::string("Open"));
    v.withDefault("action", r.action, std::string("Fault action 1"));
    v.withDefault("status", r.status, std::string("Open"));
  }
  static AlarmInputConfig fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const AlarmInputConfig&) const = default;
};

// One alarm output; applied outputs are numbered by their place in the list, from 1.
struct AlarmOutputConfig {
  std::int64_t id = 0;
  std::string statusName;  // carried, not applied
  std::string outputType = "Momentary";
  double duration = 0.5;  // sent as the real number's text
  bool isActive = false;  // carried, not applied

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("id", r.id);
    v.required("statusName", r.statusName);
    v.withDefault("outputType", r.outputType, std::string("Momentary"));
    v.withDefault("duration", r.duration, 0.5);
    v.withDefault("isActive", r.isActive, false);
  }
  static AlarmOutputConfig fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const AlarmOutputConfig&) const = default;
};

struct AlarmConfig {
  std::vector<AlarmInputConfig> alarmInputConfig;
  std::vector<AlarmOutputConfig> alarmOutputConfig;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("alarmInputConfig", r.alarmInputConfig);
    v.required("alarmOutputConfig", r.alarmOutputConfig);
  }
  static AlarmConfig fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const AlarmConfig&) const = default;
};

}  // namespace cvm
