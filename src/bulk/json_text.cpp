#include "bulk/json_text.hpp"

#include <charconv>
#include <cmath>

namespace cvm {

std::string realText(double value) {
  if (!std::isfinite(value)) return "null";  // JSON has no such number; never read from JSON text
  char buf[64];
  const double magnitude = std::fabs(value);
  // Plain digits from 1e-6 up to 1e21, an exponent beyond: the bounds of the writer that made the
  // stored templates, so that a stored template is written again byte for byte.
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
    std::string text(buf, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string text(buf, end);  // "1.5e-07": the exponent's leading zeros go
  const std::size_t digits = text.find('e') + 2;
  text.erase(digits, text.find_first_not_of('0', digits) - digits);
  return text;
}

namespace {

void write(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        write(member, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write(element, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float:
      out += realText(value.get<double>());
      break;
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string writeJsonText(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace cvm
