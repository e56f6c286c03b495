#pragma once
// Hashing and encryption of the account records.
#include <string>
#include <string_view>

namespace cvm::account_crypto {

std::string randomBytes(std::size_t n);

// AES-256 in counter mode over PKCS #7 padded text (always 1..16 padding bytes): the 16-byte iv is the
// first counter block, which counts up by one per block as a 128-bit big-endian number.
// key must be 32 bytes and iv 16; throws std::invalid_argument otherwise.
std::string aesCtrEncryptPadded(std::string_view key, std::string_view iv, std::string_view plain);
// Throws std::invalid_argument when the length or the padding is wrong.
std::string aesCtrDecryptPadded(std::string_view key, std::string_view iv, std::string_view cipher);

}  // namespace cvm::account_crypto
