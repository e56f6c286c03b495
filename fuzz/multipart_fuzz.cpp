// multipart/form-data bodies: the first line is the Content-Type, the rest the body. The body is read
// whole and again in pieces of sizes drawn from the input itself: both readings must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "core/server/multipart.hpp"

namespace {

struct Trace final : cvm::MultipartReader::Events {
  std::string text;
  void begin(cvm::FormPart head) override {
    text += "[" + head.name + "|" + head.filename.value_or("-") + "|" + head.contentType + "]";
  }
  void data(std::string_view bytes) override { text += bytes; }
  void end() override { text += "<end>"; }
};

// What the reader makes of the body fed in pieces: the parts and the verdict.
std::string read(std::string_view type, std::string_view body, std::uint64_t seed) {
  Trace trace;
  try {
    cvm::MultipartReader reader(type, trace);
    std::mt19937_64 cuts(seed);
    for (std::size_t at = 0; at < body.size();) {
      // Mostly small pieces, sometimes the rest at once.
      const std::size_t n = seed == 0 ? body.size() : std::min<std::size_t>(body.size() - at, 1 + cuts() % 64);
      reader.feed(body.substr(at, n));
      at += n;
    }
    reader.finish();
  } catch (const cvm::MultipartError& e) {
    trace.text += " !";
    trace.text += e.what();
  }
  return trace.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto newline = bytes.find('\n');
  const std::string_view contentType = bytes.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
  const std::string whole = read(contentType, body, 0);
  if (read(contentType, body, std::hash<std::string_view>()(bytes) | 1) != whole) std::abort();

  cvm::Request request;
  request.headers.add("Content-Type", std::string(contentType));
  request.body = std::string(body);
  try {
    (void)cvm::getFormData(request);
  } catch (const cvm::MultipartError&) {
  }
  return 0;
}
