// multipart/form-data bodies: the first line is the Content-Type, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/server/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto newline = bytes.find('\n');
  const std::string_view contentType = bytes.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
  try {
    for (const auto& part : cvm::parseMultipart(contentType, body)) (void)part.data.size();
  } catch (const cvm::MultipartError&) {
  }
  cvm::Request request;
  request.headers.add("Content-Type", std::string(contentType));
  request.body = std::string(body);
  try {
    (void)cvm::getFormData(request);
  } catch (const cvm::MultipartError&) {
  }
  return 0;
}
