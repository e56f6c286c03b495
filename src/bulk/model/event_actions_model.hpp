#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "bulk/model/template_values.hpp"

namespace cvm {

// One event action set; applied sets are numbered by their place in the list, from 1.
struct EventActionsModel {
  std::int64_t id = 0;
  std::string name;
  bool output = false;
  bool recordEnabled = false;
  bool snapshotEnabled = false;
  bool emailEnabled = false;
  bool ftpEnabled = false;
  bool cifsEnabled = false;
  bool sipEnabled = false;     // carried, not applied
  std::string sipName;         // carried, not applied
  std::optional<std::string> audioPlayback;  // carried, not applied

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("id", r.id);
    v.required("name", r.name);
    v.withDefault("output", r.output, false);
    v.withDefault("recordEnabled", r.recordEnabled, false);
    v.withDefault("snapshotEnabled", r.snapshotEnabled, false);
    v.withDefault("emailEnabled", r.emailEnabled, false);
    v.withDefault("ftpEnabled", r.ftpEnabled, false);
    v.withDefault("cifsEnabled", r.cifsEnabled, false);
    v.withDefault("sipEnabled", r.sipEnabled, false);
    v.withDefault("sipName", r.sipName, std::string());
    v.optional("audioPlayback", r.audioPlayback);
  }
  static EventActionsModel fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const EventActionsModel&) const = default;
};

}  // namespace cvm
