// Camera URL normalising and the masking of secrets in logged text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)cvm::kapi::cameraUrl(text);
    (void)cvm::kapi::cameraUrlWithIpHost(text);
  } catch (const std::exception&) {
  }
  (void)cvm::kapi::isIpLiteral(text);
  (void)cvm::kapi::encodeValue(text);
  (void)cvm::CommonUtils::maskSensitiveData(text);
  // A password after "password=" never survives masking: the masked text holds the token no more often
  // than the input itself did.
  constexpr std::string_view token = "Zq9SECRETzq9";
  auto count = [&](std::string_view s) {
    std::size_t n = 0;
    for (auto at = s.find(token); at != std::string_view::npos; at = s.find(token, at + 1)) ++n;
    return n;
  };
  const std::string masked = cvm::CommonUtils::maskSensitiveData(std::string(text) + "&password=" + std::string(token));
  if (count(masked) > count(text)) __builtin_trap();
  return 0;
}
