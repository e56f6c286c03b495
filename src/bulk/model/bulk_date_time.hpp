/*
 * Holds a template's clock settings and the on-screen text of a sensor as plain records of
 * optional values. Each record names its JSON keys once, in fields(), where Self can be const or
 * not, so one list can serve both writing and reading. BulkOSD nests a TextSize, which has a key
 * list of its own.
 */
#pragma once
#include <optional>
#include <string>

#include "bulk/model/template_values.hpp"

namespace cvm {

struct BulkDateTime {
  std::optional<std::string> date;  // day, month and year joined by "-"
  std::optional<std::string> time;  // hour and minute joined by ":"
  std::optional<std::string> time_format;
  std::optional<std::string> date_format;
  std::optional<std::string> time_zone;
  std::optional<std::string> set_time;  // "Via NTP" selects ntp_server; anything else date and time
  std::optional<std::string> ntp_server;

  // The order of these calls is the key order of the written text, so moving a line changes the
  // output.
  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("date", r.date);
    v.optional("time", r.time);
    v.optional("time_format", r.time_format);
    v.optional("date_format", r.date_format);
    v.optional("time_zone", r.time_zone);
    v.optional("set_time", r.set_time);
    v.optional("ntp_server", r.ntp_server);
  }
  static BulkDateTime fromJson(const Json& json);
  Json toJson() const;
  // Compares member by member: a field without a value differs from one that holds an empty text.
  bool operator==(const BulkDateTime&) const = default;
};

struct TextSize {
  std::optional<std::string> width;
  std::optional<std::string> height;
  std::optional<std::string> label;  // as the browser shows it; not applied

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("width", r.width);
    v.optional("height", r.height);
    v.optional("label", r.label);
  }
  static TextSize fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const TextSize&) const = default;
};

// The on-screen display of one sensor.
struct BulkOSD {
  std::optional<TextSize> textSize;
  // A text, unlike the flag cameraName below: a JSON true is the wrong kind here.
  std::optional<std::string> dateTimeEnable;
  std::optional<std::string> displayFormat;
  std::optional<std::string> position;
  std::optional<bool> cameraName;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("textSize", r.textSize);
    v.optional("dateTimeEnable", r.dateTimeEnable);
    v.optional("displayFormat", r.displayFormat);
    v.optional("position", r.position);
    v.optional("cameraName", r.cameraName);
  }
  static BulkOSD fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkOSD&) const = default;
};

}  // namespace cvm
