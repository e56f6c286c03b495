#pragma once
// Members of a JSON request body, read strictly: null counts as absent, a value of another type than
// asked is a failure naming the member, and numbers are checked before they become integers.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

// Far more than any record of ours needs. Text beyond these is refused while it is decoded: deeper
// nesting would make every later walk over the value recurse that deep, and an object's members are
// kept in order in a list that each new member is looked up in, so a huge object would take quadratic time.
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonMembers = 1000;

// JSON text that cannot be used: not JSON, a number out of range, or nested too deep. what() says which.
struct JsonTextError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The parser's own description of a syntax error without its tag and without the text it last read,
// which may be part of a password.
std::string jsonSyntaxError(const Json::exception& e);

// Decodes JSON text, refusing nesting deeper than kMaxJsonDepth arrays and objects and objects of more
// than kMaxJsonMembers members. Throws JsonTextError.
Json parseJsonText(std::string_view text);

// parseJsonText, and the value must be an object; throws std::invalid_argument otherwise.
Json parseJsonObject(std::string_view text);

// read(text), where decodeWhereItFits(text.size(), ...) puts it. The text must outlive the call.
template <class Read>
auto decodeWhereItFits(std::string_view text, Read read) -> Task<std::invoke_result_t<Read, std::string_view>> {
  auto work = [text, read] { return read(text); };
  auto value = co_await decodeWhereItFits(text.size(), std::move(work));
  co_return value;
}
// parseJsonText or parseJsonObject of a request body, through decodeWhereItFits.
Task<Json> parseJsonBody(std::string_view text);
Task<Json> parseJsonBodyObject(std::string_view text);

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
