// The bulk template reader on arbitrary bytes: it either refuses them with BulkTemplateError or reads a
// template whose text, read and written once more, is the same byte for byte. Anything else (another
// exception, a crash, a sanitizer report) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bulk/model/bulk_config_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string written;
  try {
    written = cvm::BulkConfigData::fromJsonText(text).toJsonText();
  } catch (const cvm::BulkTemplateError&) {
    return 0;
  }
  if (cvm::BulkConfigData::fromJsonText(written).toJsonText() != written) std::abort();
  return 0;
}
