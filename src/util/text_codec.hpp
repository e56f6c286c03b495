#pragma once
// Byte-level text helpers for camera replies and the camera-call log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvm::text {

// Offset of the first byte that breaks UTF-8 (overlong forms and surrogates included), or none.
std::optional<std::size_t> invalidUtf8Offset(std::string_view bytes);
inline bool isValidUtf8(std::string_view bytes) { return !invalidUtf8Offset(bytes); }
// Each byte read as one character (ISO 8859-1), written as UTF-8.
std::string latin1ToUtf8(std::string_view bytes);
// UTF-8 text as ISO 8859-1 bytes; none when a character lies above U+00FF or the text is not UTF-8.
std::optional<std::string> utf8ToLatin1(std::string_view text);
std::string toLower(std::string_view text);
std::string_view trim(std::string_view text);
// The parts between every `separator` ("a::b" gives "a", "", "b"; "" gives one empty part).
std::vector<std::string> split(std::string_view text, char separator);
// f(part) for the parts between every "\n", in order, without copying them (as split() cuts them).
template <class F>
void forEachLine(std::string_view text, F&& f) {
  for (std::size_t at = 0;;) {
    const auto nl = text.find('\n', at);
    f(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
}
// A decimal integer: an optional sign, then digits, within range; nothing else (no blanks, no "+-").
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace cvm::text
