#pragma once
// The camera-call log: paths::cameraCallLogDir()/Logs.txt (0600), one block per request and one per
// final reply, appended in UTF-8. Each block reaches the file in one write, so blocks of concurrent
// requests follow each other in any order but never mix. A block shows at most kBodyShown bytes of a
// body (a longer one is cut, with a note of its size); a file that would pass kFileLimit is moved to
// Logs.1.txt (replacing the one before) and the log starts again.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/camera/http_transport.hpp"

namespace cvm {

class CameraCallLog {
 public:
  static constexpr std::size_t kBodyShown = std::size_t(64) << 10;
  static constexpr std::uintmax_t kFileLimit = std::uintmax_t(32) << 20;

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

  // Hands the block to the log's own writer and returns without waiting for the write (folder and file
  // are created when missing). A write that failed is reported by the next append, which throws
  // std::runtime_error with its reason.
  static Task<void> append(std::string block);
  // Completes once every block appended so far is in the file.
  static Task<void> flush();
  // The same for a thread that may block (never the loop).
  static void waitForWrites();

  // Replaces the clock of the dates (tests); an empty function restores the system clock.
  static void setClock(Clock clock);
};

}  // namespace cvm
