#pragma once
// Base64 with the standard alphabet and "=" padding.
#include <string>
#include <string_view>

namespace cvm {

std::string base64Encode(std::string_view bytes);
// Throws std::invalid_argument on anything but padded standard Base64.
std::string base64Decode(std::string_view text);

}  // namespace cvm
