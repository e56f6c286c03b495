#include "core/routes/json_body.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace cvm {
namespace {

[[noreturn]] void wrongType(std::string_view key, const char* what) {
  throw std::invalid_argument("\"" + std::string(key) + "\" is not " + what);
}

}  // namespace

std::string jsonSyntaxError(const Json::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  if (auto read = text.find("; last read:"); read != std::string::npos) text.erase(read);
  return text;
}

Json parseJsonText(std::string_view text) {
  // members[d]: how many members the open object at depth d has so far.
  std::vector<std::size_t> members(kMaxJsonDepth + 1, 0);
  Json::parser_callback_t limits = [&members](int depth, Json::parse_event_t event, Json&) {
    const auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (level >= kMaxJsonDepth) throw JsonTextError("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        members[level + 1] = 0;
        break;
      case Json::parse_event_t::key:
        if (++members[level] > kMaxJsonMembers)
          throw JsonTextError("an object has more than " + std::to_string(kMaxJsonMembers) + " members");
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text, limits);
  } catch (const Json::out_of_range&) {  // a number too large for a double
    throw JsonTextError("number out of range");
  } catch (const Json::exception& e) {
    throw JsonTextError("not JSON: " + jsonSyntaxError(e));
  }
}

Json parseJsonObject(std::string_view text) {
  Json j = parseJsonText(text);
  if (!j.is_object()) throw std::invalid_argument("The body is not a JSON object");
  return j;
}

Task<Json> parseJsonBody(std::string_view text) { return decodeWhereItFits(text, parseJsonText); }

Task<Json> parseJsonBodyObject(std::string_view text) { return decodeWhereItFits(text, parseJsonObject); }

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
