#pragma once
// The camera-call log: paths::cameraCallLogDir()/Logs.txt, one block per request and one per final
// reply, appended in UTF-8 and never truncated. Each block reaches the file in one write, so blocks
// of concurrent requests follow each other in any order but never mix.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/camera/http_transport.hpp"

namespace cvm {

class CameraCallLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static std::filesystem::path file();
  // "--- Request at <date> ---", URL, method, headers, body, then an empty line; all masked.
  static std::string requestBlock(const net::HttpRequest& request);
  // "✅✅✅" (200) or "❌❌❌", "--- Response at <date> ---", URL, status, headers, body, empty line.
  // The body's bytes are each read as one character (not decoded as UTF-8). A body that is not text
  // (image/*, application/octet-stream, or holding a NUL byte) is written as one line giving its
  // length and content type.
  static std::string responseBlock(const net::HttpResponse& response, const std::string& url);
  // "{name: value, ...}", masked; an Authorization value is written as "****".
  static std::string headersText(const Headers& headers);
  // One hour ahead of UTC, in the HTTP date form: "Tue, 16 Dec 2025 11:30:00 GMT".
  static std::string logDate(std::chrono::system_clock::time_point t);

  // Appends the block on the blocking pool (folder and file created when missing). Throws
  // std::runtime_error when the file cannot be written.
  static Task<void> append(std::string block);

  // Replaces the clock of the dates (tests); an empty function restores the system clock.
  static void setClock(Clock clock);
};

}  // namespace cvm
