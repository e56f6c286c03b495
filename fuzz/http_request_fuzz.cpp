// The request line, headers, body framing and query of one HTTP request, as a session reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/server/http_request_reader.hpp"
#include "core/server/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = cvm::http::parseRequestText(bytes, 64 << 10, 1 << 20);
  if (!request) return 0;
  try {
    for (const auto& [name, value] : request->params()) (void)name, (void)value;
    (void)cvm::percentDecode(request->path, false);
  } catch (const cvm::BadRequest&) {
  }
  return 0;
}
