#include "core/camera/camera_call_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/camera/common_utils.hpp"
#include "util/text_codec.hpp"
#include "platform/paths.hpp"

namespace cvm {
namespace {

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}

CameraCallLog::Clock& clockFn() {
  static CameraCallLog::Clock c;
  return c;
}

std::chrono::system_clock::time_point now() {
  std::lock_guard lock(clockMutex());
  return clockFn() ? clockFn()() : std::chrono::system_clock::now();
}

std::string mediaType(std::optional<std::string_view> contentType) {
  const std::string_view t = contentType.value_or("");
  return text::toLower(text::trim(t.substr(0, t.find(';'))));
}

bool isBinaryType(const std::string& type) {
  return type.starts_with("image/") || type == "application/octet-stream";
}

std::string binaryLine(const std::string& body, std::optional<std::string_view> contentType) {
  return "Body: [" + std::to_string(body.size()) + " bytes of " +
         std::string(contentType ? *contentType : "unknown content type") + "]\n";
}

// A request body is the text that the program composed.
std::string requestBodyLine(const std::string& body, std::optional<std::string_view> contentType) {
  if (isBinaryType(mediaType(contentType)) || !text::isValidUtf8(body)) return binaryLine(body, contentType);
  return "Body: " + CommonUtils::maskSensitiveData(body) + "\n";
}

// A reply body is written with each byte read as one character (ISO 8859-1), never decoded as UTF-8,
// so the log shows the bytes the camera sent. Pictures and other binary data (a NUL byte never occurs
// in text) are summarised in one line.
std::string replyBodyLine(const std::string& body, std::optional<std::string_view> contentType) {
  if (isBinaryType(mediaType(contentType)) || body.find('\0') != std::string::npos)
    return binaryLine(body, contentType);
  return "Body: " + CommonUtils::maskSensitiveData(text::latin1ToUtf8(body)) + "\n";
}

}  // namespace

std::filesystem::path CameraCallLog::file() { return paths::cameraCallLogDir() / "Logs.txt"; }

void CameraCallLog::setClock(Clock clock) {
  std::lock_guard lock(clockMutex());
  clockFn() = std::move(clock);
}

std::string CameraCallLog::logDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t + std::chrono::hours(1));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string CameraCallLog::headersText(const Headers& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : headers.items()) {
    if (!first) out += ", ";
    first = false;
    out += CommonUtils::maskSensitiveData(name) + ": " +
           (iequals(name, "Authorization") ? std::string("****") : CommonUtils::maskSensitiveData(value));
  }
  return out + "}";
}

std::string CameraCallLog::requestBlock(const net::HttpRequest& request) {
  std::string b;
  b += "--- Request at " + logDate(now()) + " ---\n";
  b += "URL: " + CommonUtils::maskSensitiveData(request.url) + "\n";
  b += "Method: " + request.method + "\n";
  b += "Headers: " + headersText(request.headers) + "\n";
  b += requestBodyLine(request.body, request.headers.get("Content-Type"));
  b += "\n";
  return b;
}

std::string CameraCallLog::responseBlock(const net::HttpResponse& response, const std::string& url) {
  std::string b;
  b += response.status == 200 ? "✅✅✅" : "❌❌❌";
  b += "--- Response at " + logDate(now()) + " ---\n";
  b += "URL: " + CommonUtils::maskSensitiveData(url) + "\n";
  b += "Status Code: " + std::to_string(response.status) + "\n";
  b += "Headers: " + headersText(response.headers) + "\n";
  b += replyBodyLine(response.body, response.headers.get("content-type"));
  b += "\n";
  return b;
}

Task<void> CameraCallLog::append(std::string block) {
  // A named job: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  auto job = [block = std::move(block), target = file()] {
    static std::mutex writeMutex;  // one writer at a time: blocks never interleave
    std::lock_guard lock(writeMutex);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("Cannot open the camera-call log: " + std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < block.size()) {
      const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("Cannot write the camera-call log: " + std::string(std::strerror(err)));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  };
  co_await runBlocking(std::move(job));
}

}  // namespace cvm
