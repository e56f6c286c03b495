#include "core/routes/json_body.hpp"

#include <cmath>
#include <stdexcept>

namespace cvm {
namespace {

[[noreturn]] void wrongType(std::string_view key, const char* what) {
  throw std::invalid_argument("\"" + std::string(key) + "\" is not " + what);
}

}  // namespace

Json parseJsonObject(std::string_view text) {
  // Nesting is bounded before the text is parsed: copying or writing a value recurses as deep as it is.
  constexpr int kMaxDepth = 64;
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) throw std::invalid_argument("The body is nested too deeply");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) throw std::invalid_argument("The body is not a JSON object");
  return j;
}

JsonFields::JsonFields(const Json& object) : object_(&object) {
  if (!object.is_object()) throw std::invalid_argument("Not a JSON object");
}

const Json* JsonFields::member(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> JsonFields::text(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(key, "a text");
  return v->get<std::string>();
}

std::optional<bool> JsonFields::flag(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongType(key, "true or false");
  return v->get<bool>();
}

std::optional<double> JsonFields::number(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) wrongType(key, "a number");
  return v->get<double>();
}

std::optional<long long> JsonFields::integer(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) wrongType(key, "a whole number");
  return v->get<long long>();
}

std::optional<long long> JsonFields::wholeNumber(std::string_view key, long long min, long long max) const {
  const Json* v = member(key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    // An unsigned JSON integer above the signed range reads as negative through get<long long>().
    if (v->is_number_unsigned() && v->get<unsigned long long>() > static_cast<unsigned long long>(max))
      wrongType(key, "within range");
    const long long n = v->get<long long>();
    if (n < min || n > max) wrongType(key, "within range");
    return n;
  }
  if (!v->is_number()) wrongType(key, "a number");
  const double d = std::trunc(v->get<double>());
  // Compared as doubles before any cast: a cast of a value out of range is undefined.
  if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max))) wrongType(key, "within range");
  return static_cast<long long>(d);
}

std::optional<JsonFields> JsonFields::object(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::nullopt;
  if (!v->is_object()) wrongType(key, "an object");
  return JsonFields(*v);
}

}  // namespace cvm
