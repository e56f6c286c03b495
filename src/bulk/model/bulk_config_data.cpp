// The template records' readers and writers, driven by each record's one list of fields.
#include "bulk/model/bulk_config_data.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "bulk/json_text.hpp"

namespace cvm {
namespace {

// Where the reader is, as JSON pointer segments; only turned into text when a read fails.
using Path = std::vector<std::string>;

// Builds the pointer text with "~" written as "~0" and "/" as "~1", so a member name that holds a
// slash can't be mistaken for two segments: the segments "a/b" and "0" give "bulk template
// /a~1b/0: ...". At the root the path is empty and the message has no pointer.
[[noreturn]] void fail(const Path& path, const std::string& what) {
  std::string where;
  for (const auto& segment : path) {
    where += '/';
    for (char c : segment) {
      if (c == '~') where += "~0";
      else if (c == '/') where += "~1";
      else where += c;
    }
  }
  throw BulkTemplateError("bulk template" + (where.empty() ? std::string() : " " + where) + ": " + what);
}

// Names the JSON kind found, not its value, as in "expected a string, found number".
[[noreturn]] void wrongKind(const Path& path, const char* expected, const Json& found) {
  fail(path, std::string("expected ") + expected + ", found " + found.type_name());
}

// Pushes one segment for the life of the object.
struct Step {
  // The path is shared by the whole read, so steps must end in the reverse order of their start;
  // scoping them as locals ensures that, also when a read throws. By then fail has already copied
  // the path into its message.
  Step(Path& path, std::string segment) : path_(path) { path_.push_back(std::move(segment)); }
  ~Step() { path_.pop_back(); }
  Path& path_;
};

// These traits let readValue and writeValue choose a branch at compile time. A type that matches
// none of the branches is taken for a record and must have a fields function.
template <class T>
struct IsOrderedMap : std::false_type {};
template <class K, class V>
struct IsOrderedMap<OrderedMap<K, V>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Declared ahead because the recursion is mutual: Reader's methods call readValue, and readValue
// makes a Reader for a nested record.
template <class T>
T readValue(const Json& json, Path& path);

// The visitor that a record's fields function calls once per field. The method chosen there
// decides what an absent or null member means: an empty field, a failure or the fallback. A
// present value of the wrong kind fails in all three.
class Reader {
 public:
  Reader(const Json& object, Path& path) : object_(object), path_(path) {}

  template <class T>
  void optional(const char* key, std::optional<T>& field) {
    const Json* value = member(key);
    if (!value || value->is_null()) {
      field.reset();
      return;
    }
    Step step(path_, key);
    field = readValue<T>(*value, path_);
  }
  template <class T>
  void required(const char* key, T& field) {
    const Json* value = member(key);
    // Pushed before the checks, so that the message names the member that is missing: an alarm
    // input without an id fails at "/alarmInputConfig/0/id".
    Step step(path_, key);
    if (!value) fail(path_, "required, but missing");
    if (value->is_null()) fail(path_, "required, but null");
    field = readValue<T>(*value, path_);
  }
  // T is deduced from both the field and the fallback, so the two types must match exactly; that
  // is why the records write std::string("Open") rather than a bare literal.
  template <class T>
  void withDefault(const char* key, T& field, T fallback) {
    const Json* value = member(key);
    if (!value || value->is_null()) {
      field = std::move(fallback);
      return;
    }
    Step step(path_, key);
    field = readValue<T>(*value, path_);
  }

 private:
  // A null pointer means the member is absent, while a JSON null comes back as a pointer to that
  // null; required needs the difference for its two messages.
  const Json* member(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  const Json& object_;
  Path& path_;
};

// A real number read into a whole number: truncated toward zero, and refused where the result would
// not fit (the conversion would be undefined).
std::int64_t readInteger(const Json& json, Path& path) {
  switch (json.type()) {
    case Json::value_t::number_integer:
      return json.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      // Compared while still unsigned, since a value above the signed maximum would turn negative
      // in the cast.
      if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) fail(path, "number out of range for an integer");
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double whole = std::trunc(json.get<double>());
      // 2.9 gives 2 and -2.9 gives -2. The upper bound is exclusive because 2^63 itself doesn't
      // fit, while -2^63 does. Written as a negated range so that NaN, which fails every
      // comparison, is refused too.
      if (!(whole >= -0x1p63 && whole < 0x1p63)) fail(path, "number out of range for an integer");
      return static_cast<std::int64_t>(whole);
    }
    default:
      wrongKind(path, "a number", json);
  }
}

template <class T>
T readValue(const Json& json, Path& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!json.is_string()) wrongKind(path, "a string", json);
    return json.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!json.is_boolean()) wrongKind(path, "true or false", json);
    return json.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return readInteger(json, path);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!json.is_number()) wrongKind(path, "a number", json);
    return json.get<double>();  // a whole number is widened
  } else if constexpr (IsOptional<T>::value) {
    // Reached for optionals inside a list or map: a null element stays in its place as an empty
    // value instead of failing.
    if (json.is_null()) return T();
    return readValue<typename T::value_type>(json, path);
  } else if constexpr (std::is_same_v<T, TextSet> || IsVector<T>::value) {
    if (!json.is_array()) wrongKind(path, "an array", json);
    T list;
    std::size_t index = 0;
    for (const auto& element : json) {
      // List positions count from 0 in the path, so the third element shows as "/2".
      Step step(path, std::to_string(index++));
      if constexpr (std::is_same_v<T, TextSet>)
        list.insert(readValue<std::string>(element, path));
      else
        list.push_back(readValue<typename T::value_type>(element, path));
    }
    return list;
  } else if constexpr (IsOrderedMap<T>::value) {
    using Key = std::remove_cv_t<typename T::value_type::first_type>;
    using Value = typename T::value_type::second_type;
    if (!json.is_object()) wrongKind(path, "an object", json);
    T map;
    for (auto it = json.begin(); it != json.end(); ++it) {
      Step step(path, it.key());
      // JSON member names are text, so a map by number parses them: "3" becomes key 3. The step is
      // already pushed, so a name that fails to parse appears in the message.
      if constexpr (std::is_same_v<Key, std::int64_t>) {
        auto key = parseDecimal(it.key());
        if (!key) fail(path, "member name is not a decimal integer");
        map.set(*key, readValue<Value>(it.value(), path));
      } else {
        map.set(it.key(), readValue<Value>(it.value(), path));
      }
    }
    return map;
  } else {
    if (!json.is_object()) wrongKind(path, "an object", json);
    // Starts from the record's own defaults and reads only the members that fields lists. Other
    // members of the JSON are ignored, and so are lost when the record is written again.
    T record;
    Reader reader(json, path);
    T::fields(record, reader);
    return record;
  }
}

template <class T>
Json writeValue(const T& value);

// Has the same three method names as Reader, so one fields function serves both directions and a
// field added there is read and written alike.
class Writer {
 public:
  Json out = Json::object();

  template <class T>
  void optional(const char* key, const std::optional<T>& field) {
    // An empty field is written as null rather than left out; optional reads either form back as
    // empty.
    out[key] = field ? writeValue(*field) : Json(nullptr);
  }
  template <class T>
  void required(const char* key, const T& field) {
    out[key] = writeValue(field);
  }
  // The fallback is ignored and the value written even when it equals the default, so a stored
  // template keeps its value if the default changes later.
  template <class T>
  void withDefault(const char* key, const T& field, const T&) {
    out[key] = writeValue(field);
  }
};

template <class T>
Json writeValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, double>) {
    return Json(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? writeValue(*value) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, TextSet> || IsVector<T>::value) {
    Json list = Json::array();
    for (const auto& element : value) list.push_back(writeValue(element));
    return list;
  } else if constexpr (IsOrderedMap<T>::value) {
    Json map = Json::object();
    for (const auto& [key, member] : value) {
      if constexpr (std::is_same_v<std::remove_cv_t<decltype(key)>, std::int64_t>)
        map[std::to_string(key)] = writeValue(member);
      else
        map[key] = writeValue(member);
    }
    return map;
  } else {
    // The value is const here, so fields is instantiated with a const Self; this is why the
    // records take Self as a template parameter.
    Writer writer;
    T::fields(value, writer);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the whole JSON tree would be copied.
    return std::move(writer.out);
  }
}

template <class T>
T readRecord(const Json& json) {
  Path path;
  return readValue<T>(json, path);
}

}  // namespace

// The templates above are visible only in this file, so a record's two members must be defined
// here. A new record needs its own line below, or uses of its fromJson and toJson fail to link.
#define CVM_TEMPLATE_RECORD_JSON(Record)                                               \
  Record Record::fromJson(const Json& json) { return readRecord<Record>(json); } \
  Json Record::toJson() const { return writeValue(*this); }

CVM_TEMPLATE_RECORD_JSON(BulkConfigData)
CVM_TEMPLATE_RECORD_JSON(BulkSecurity)
CVM_TEMPLATE_RECORD_JSON(BulkDateTime)
CVM_TEMPLATE_RECORD_JSON(BulkOSD)
CVM_TEMPLATE_RECORD_JSON(TextSize)
CVM_TEMPLATE_RECORD_JSON(BulkVideoConfig)
CVM_TEMPLATE_RECORD_JSON(BulkPictureBasic)
CVM_TEMPLATE_RECORD_JSON(BulkVideo)
CVM_TEMPLATE_RECORD_JSON(BulkVideoStream)
CVM_TEMPLATE_RECORD_JSON(BulkEventConfig)
CVM_TEMPLATE_RECORD_JSON(SmtpModel)
CVM_TEMPLATE_RECORD_JSON(FtpModel)
CVM_TEMPLATE_RECORD_JSON(CifsModel)
CVM_TEMPLATE_RECORD_JSON(SnapshotModel)
CVM_TEMPLATE_RECORD_JSON(RecordSettings)
CVM_TEMPLATE_RECORD_JSON(EventActionsModel)
CVM_TEMPLATE_RECORD_JSON(AlarmConfig)
CVM_TEMPLATE_RECORD_JSON(AlarmInputConfig)
CVM_TEMPLATE_RECORD_JSON(AlarmOutputConfig)
CVM_TEMPLATE_RECORD_JSON(BulkAnalyticsConfig)
CVM_TEMPLATE_RECORD_JSON(BulkAIObjectDetection)
CVM_TEMPLATE_RECORD_JSON(BulkAIPrivacyMask)
CVM_TEMPLATE_RECORD_JSON(BulkPrivacyMask)
CVM_TEMPLATE_RECORD_JSON(StreamRedaction)
CVM_TEMPLATE_RECORD_JSON(BulkEdgeRecordingConfig)
CVM_TEMPLATE_RECORD_JSON(OfflineRecording)

#undef CVM_TEMPLATE_RECORD_JSON

BulkConfigData BulkConfigData::fromJsonText(std::string_view text) {
  Json json;
  try {
    json = parseJsonText(text);
  } catch (const JsonTextError& e) {
    // Turns a syntax error into the same exception type that fail throws, so a caller has one type
    // to catch for bad text and bad content.
    throw BulkTemplateError(std::string("bulk template: ") + e.what());
  }
  return fromJson(json);
}

// A whole number read into a real field comes back as a real: a duration given as 1 is written as
// 1.0.
std::string BulkConfigData::toJsonText() const { return writeJsonText(toJson()); }

}  // namespace cvm
