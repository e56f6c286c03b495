#include "core/routes/json_body.hpp"

#include "core/routes/json_events.hpp"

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

namespace {

// The whole value built from the event stream. (nlohmann's parser with a callback, which would check
// the limits as well, looks through the enclosing list for a discarded value each time an element
// ends: quadratic in a long list of objects.)
class WholeValue final : public JsonEvents {
 public:
  JsonValueBuilder builder;

 private:
  void value(std::size_t, Json scalar) override { builder.value(std::move(scalar)); }
  void open(std::size_t, bool object) override { builder.open(object); }
  void close(std::size_t) override { builder.close(); }
  void key(std::size_t, std::string& name) override { builder.key(std::move(name)); }
};

}  // namespace

Json parseJsonText(std::string_view text) {
  WholeValue whole;
  whole.read(text);
  return whole.builder.take();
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
