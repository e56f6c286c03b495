// The import of a project file: the archive and its entries, the decryption of the ".enc" entry and
// the reading of the project record it holds. An input that starts like a ZIP archive ("PK") is the
// file itself, opened with the empty password: it must give the ".enc" entry's bytes within the
// bounds or be refused with an exception, never crash, hang or read past its input. Any other input
// is a project record, sealed into a file as an export seals it and imported again, so that the
// record's lists are reached past the decryption.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/routes/json_body.hpp"
#include "projects/project_archive.hpp"
#include "projects/project_storage.hpp"

namespace {

void readRecord(const std::string& text) {
  // The export writes the record out as it streams by: the text must be what dumpJson gives of it.
  const std::string request = R"({"fileName":"f","password":"p","data":)" + text + "}";
  std::optional<std::string> streamed, whole;
  try {
    streamed = cvm::readExportRequest(request).data;
  } catch (const std::exception&) {
  }
  try {
    const cvm::Json value = cvm::parseJsonObject(request);
    if (value.at("data").is_object()) whole = cvm::dumpJson(value.at("data"));
  } catch (const std::exception&) {
  }
  if (streamed != whole) __builtin_trap();

  const auto lists = cvm::readProjectRecord(text);
  (void)cvm::mergeTemplates(std::nullopt, lists.templatesToMerge);
  (void)cvm::mergeTemplates(std::string(R"(["{\"template\":\"a\",\"description\":\"\"}", 1, "x"])"),
                            lists.templatesToMerge);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace archive = cvm::project_archive;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with("PK")) {
    std::string text;
    try {
      const auto entry = archive::readEncEntry(bytes);
      if (entry.size() > archive::kMaxEntryBytes) __builtin_trap();
      text = archive::openProjectFile(bytes, "");
    } catch (const std::exception&) {
      return 0;
    }
    try {
      readRecord(text);
    } catch (const std::exception&) {
    }
    return 0;
  }
  const std::string password = "fuzz";
  std::string opened;
  try {
    const std::string sealed = archive::encrypt(archive::keyFromPassword(password), "0123456789abcdef", bytes);
    opened = archive::openProjectFile(archive::writeArchive("project.enc", sealed, 1765000000), password);
  } catch (const std::exception&) {
    return 0;  // not UTF-8: refused after decryption
  }
  if (opened != bytes) __builtin_trap();
  try {
    readRecord(opened);
  } catch (const std::exception&) {
  }
  return 0;
}
