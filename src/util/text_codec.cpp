/*
 * Checks, converts and cuts text byte by byte, with no state kept between calls. The UTF-8 check
 * comes first in the chain: the conversion to Latin-1 runs it on the whole input and then reads
 * second bytes without testing for the end. Functions that can refuse their input return an empty
 * optional instead of throwing.
 */
#include "util/text_codec.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace cvm::text {

std::optional<std::size_t> invalidUtf8Offset(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The lead byte may narrow this range: E0 80 80 would be an overlong form, so after E0 the
    // second byte must be at least A0. Third and fourth bytes always take the full 80 to BF.
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;  // no UTF-16 surrogates
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return i;
    // Must come before the reads of s[i + 1] and beyond. A sequence cut off by the end of the
    // input is reported at its lead byte.
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    i += len;
  }
  return std::nullopt;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // Two bytes hold every value up to FF: E9 becomes C3 (C0 | 3) and A9 (80 | 29).
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> utf8ToLatin1(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == 0xC2 || c == 0xC3) {
      // The reverse of latin1ToUtf8: C3 A9 gives (3 << 6) | 29 = E9. Taking ++i unchecked is sound
      // only because the text was validated above.
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string toLower(std::string_view t) {
  std::string out(t);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 7F can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view t) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = t.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = t.find_last_not_of(ws);
  return t.substr(b, e - b + 1);
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t at;;) {
    at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars accepts a minus but no plus, so the plus is cut off first; without the second test
  // "+-5" would then parse as -5.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace cvm::text
