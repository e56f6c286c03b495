// Fuzzes the reader of imported project files: any byte string must give the ".enc" entry's bytes
// within the bounds or be refused with an exception, never crash, hang or read past its input.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "projects/project_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto entry = cvm::project_archive::readEncEntry(bytes);
    if (entry.size() > cvm::project_archive::kMaxEntryBytes) __builtin_trap();
    (void)cvm::project_archive::openProjectFile(bytes, "");
  } catch (const std::exception&) {
  }
  return 0;
}
