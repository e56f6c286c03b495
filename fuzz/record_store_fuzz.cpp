// Fuzzes the record store's frame reader with both account record types registered: any byte string
// must parse, stop at a damaged frame or be refused with RecordStoreError, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "projects/account_records.hpp"
#include "projects/record_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    cvm::UserCredentialAdapter::registerType();
    cvm::SecurityProfileAdapter::registerType();
    return true;
  }();
  (void)registered;
  try {
    const auto parsed = cvm::records::parseFrames(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parsed.validLength > size) __builtin_trap();
  } catch (const cvm::records::RecordStoreError&) {
  }
  return 0;
}
