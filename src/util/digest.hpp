#pragma once
// Digests as lower-case hexadecimal text.
#include <cstddef>
#include <string>
#include <string_view>

namespace cvm {

// Two lower-case hexadecimal digits per byte.
std::string toHex(const unsigned char* bytes, std::size_t size);
// The SHA-256 of the bytes: 64 characters. Throws std::runtime_error when the digest cannot be made.
std::string sha256Hex(std::string_view bytes);

}  // namespace cvm
