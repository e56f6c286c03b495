#pragma once
// Members of a JSON request body, read strictly: null counts as absent, a value of another type than
// asked is a failure naming the member, and numbers are checked before they become integers.
#include <optional>
#include <string>
#include <string_view>

#include "core/routes/reply.hpp"

namespace cvm {

// The text as a JSON object; throws std::invalid_argument when it is not one.
Json parseJsonObject(std::string_view text);

class JsonFields {
 public:
  // Throws std::invalid_argument unless the value is an object.
  explicit JsonFields(const Json& object);

  const Json* member(std::string_view key) const;  // nullptr when absent or null
  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  // A JSON integer (no fraction).
  std::optional<long long> integer(std::string_view key) const;
  // Any JSON number, its fraction cut off, which must then lie within [min, max].
  std::optional<long long> wholeNumber(std::string_view key, long long min, long long max) const;
  std::optional<JsonFields> object(std::string_view key) const;

 private:
  const Json* object_;
};

// The value, or std::invalid_argument "Missing <key>".
template <class T>
T required(std::optional<T> value, std::string_view key) {
  if (!value) throw std::invalid_argument("Missing " + std::string(key));
  return std::move(*value);
}

}  // namespace cvm
