// The joiner of a report's PDF parts: the input is the parts one after another, each ended by a line
// "%%PART". Whatever they hold, it joins them or throws std::runtime_error, and a document it joined
// it reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "projects/pdf_join.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kEnd = "\n%%PART\n";
  std::vector<std::string> parts;
  for (std::size_t end; (end = input.find(kEnd)) != std::string_view::npos; input.remove_prefix(end + kEnd.size()))
    parts.emplace_back(input.substr(0, end));
  parts.emplace_back(input);
  std::string joined;
  try {
    joined = cvm::joinPdfDocuments(parts);
  } catch (const std::runtime_error&) {
    return 0;
  }
  try {
    (void)cvm::joinPdfDocuments({joined});
  } catch (const std::runtime_error&) {
    std::abort();  // the joiner wrote what it cannot read
  }
  return 0;
}
