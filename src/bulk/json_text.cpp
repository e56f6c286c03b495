#include "bulk/json_text.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace cvm {
namespace {

// The parser's own description without its tag and without the text it last read, which may be part
// of a password.
std::string syntaxError(const Json::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  if (auto read = text.find("; last read:"); read != std::string::npos) text.erase(read);
  return text;
}

}  // namespace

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
    throw JsonTextError("not JSON: " + syntaxError(e));
  }
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string realText(double value) {
  if (!std::isfinite(value)) return "null";  // JSON has no such number; never read from JSON text
  char buf[64];
  const double magnitude = std::fabs(value);
  // Plain digits where they stay short, an exponent beyond (the familiar JavaScript bounds).
  if (magnitude == 0 || (magnitude >= 1e-7 && magnitude < 1e21)) {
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
