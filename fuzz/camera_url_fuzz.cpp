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
  const std::string masked = cvm::CommonUtils::maskSensitiveData(text);
  // A password after "password=" never survives masking.
  const std::string secret = std::string(text) + "&password=Zq9SECRETzq9";
  if (cvm::CommonUtils::maskSensitiveData(secret).find("Zq9SECRETzq9") != std::string::npos) __builtin_trap();
  (void)masked;
  return 0;
}
