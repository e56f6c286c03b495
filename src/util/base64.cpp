/*
 * Encoding goes through OpenSSL's block encoder; decoding packs each group of four characters into
 * 24 bits and throws on the first character that does not fit.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace cvm {

std::string base64Encode(std::string_view bytes) {
  // Five bytes need 4 * (7 / 3) = 8 characters. The NUL that EVP_EncodeBlock adds lands on the
  // string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) throw std::invalid_argument("Invalid Base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned value = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last two places of the final group; any other "=" fails the
      // alphabet lookup below.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        value <<= 6;
        continue;
      }
      const auto at = kAlphabet.find(c);
      if (at == std::string_view::npos || pad > 0) throw std::invalid_argument("Invalid Base64 character");
      value = (value << 6) | unsigned(at);
    }
    out.push_back(char((value >> 16) & 0xFF));
    // "QQ==" leaves value at 0x410000 with pad 2, so only "A" is written.
    if (pad < 2) out.push_back(char((value >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(value & 0xFF));
  }
  return out;
}

}  // namespace cvm
