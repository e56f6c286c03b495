/*
 * Encrypts and decrypts byte strings with AES-256-CTR through OpenSSL, with padding added before
 * and checked after. Both directions run the same aesCtr(); only the padding step differs. No
 * state is kept, so the caller must supply the same key and IV again to decrypt.
 */
#include "projects/account_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace cvm::account_crypto {
namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Counter mode is its own inverse.
std::string aesCtr(std::string_view key, std::string_view iv, std::string_view in) {
  // OpenSSL gets bare pointers without lengths and would read past a shorter key or IV.
  if (key.size() != 32 || iv.size() != 16) throw std::invalid_argument("AES-256-CTR needs a 32-byte key and a 16-byte IV");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(in.size(), '\0');
  int n = 0, tail = 0;
  // Counter mode yields as many bytes as it is given, so a buffer of in.size() is enough.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, u8(key), u8(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u8(in), int(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    throw std::runtime_error("AES-256-CTR failed");
  return out;
}

}  // namespace

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    throw std::runtime_error("No secure random bytes");
  return out;
}

std::string aesCtrEncryptPadded(std::string_view key, std::string_view iv, std::string_view plain) {
  // Five bytes of text get 11 bytes of value 11. Sixteen bytes get a whole block of value 16, so
  // the last byte is a padding length in every case.
  const std::size_t pad = 16 - plain.size() % 16;
  std::string padded(plain);
  padded.append(pad, static_cast<char>(pad));
  return aesCtr(key, iv, padded);
}

std::string aesCtrDecryptPadded(std::string_view key, std::string_view iv, std::string_view cipher) {
  // Padded text has at least 16 bytes; refusing empty input also keeps plain.back() below valid.
  if (cipher.empty() || cipher.size() % 16 != 0) throw std::invalid_argument("Invalid cipher text length");
  std::string plain = aesCtr(key, iv, cipher);
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad < 1 || pad > 16 || pad > plain.size()) throw std::invalid_argument("Invalid padding");
  for (std::size_t i = plain.size() - pad; i < plain.size(); ++i)
    if (static_cast<unsigned char>(plain[i]) != pad) throw std::invalid_argument("Invalid padding");
  plain.erase(plain.size() - pad);
  return plain;
}

}  // namespace cvm::account_crypto
