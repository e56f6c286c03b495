#pragma once
// Signature checks of downloaded manifests with the outside "openssl" program (run with an
// argument vector, never a shell).
#include <filesystem>

#include "util/runtime.hpp"

namespace cvm {

// Runs `openssl dgst -sha256 -binary -sigopt rsa_padding_mode:pss -verify <publicKey> -signature
// <signature> <file>`: true when it exits with 0 and prints "Verified" (RSA-PSS over SHA-256 of the
// file). An "openssl" that cannot be started, fails or runs past its time limit gives false.
Task<bool> verifyPssSignature(std::filesystem::path publicKey, std::filesystem::path signature,
                              std::filesystem::path file);

}  // namespace cvm
