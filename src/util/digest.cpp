/*
 * Hashes in one OpenSSL call and spells the result as hexadecimal, the high four bits of each byte
 * first: 0xA7 becomes "a7".
 */
#include "util/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace cvm {

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // EVP_Digest has set size to 32, so the unused rest of the buffer stays out.
  return toHex(digest, size);
}

}  // namespace cvm
