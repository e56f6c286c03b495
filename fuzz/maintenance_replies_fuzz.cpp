// The camera's maintenance replies. The first byte picks the reader: odd, the account list (and the
// reply to an account change); even, a log and the reply to a reboot or reset command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "maintenance/camera_exchange.hpp"
#include "maintenance/device_management.hpp"
#include "maintenance/system_preserve.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)cvm::parseAccountList(body);
    (void)cvm::maintenance::accountChangeRefused(body);
  } else {
    const std::string log = cvm::maintenance::logText(body);
    if (log.size() > body.size()) __builtin_trap();
    (void)cvm::maintenance::takenByCamera(cvm::FetchResult::success(body));
    (void)cvm::maintenance::acceptedBody(cvm::FetchResult::success(body));
  }
  return 0;
}
