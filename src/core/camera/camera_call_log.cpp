#include "core/camera/camera_call_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <utility>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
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

// The part of a body that one block shows: the work done on the loop and the size of a block stay
// small however large the body. A UTF-8 text is cut between characters.
std::string_view shownPart(const std::string& body, bool utf8) {
  if (body.size() <= CameraCallLog::kBodyShown) return body;
  std::size_t end = CameraCallLog::kBodyShown;
  while (utf8 && end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string_view(body).substr(0, end);
}

std::string cutNote(const std::string& body, std::string_view shown) {
  if (shown.size() == body.size()) return "";
  return " [cut: " + std::to_string(shown.size()) + " of " + std::to_string(body.size()) + " bytes shown]";
}

// A request body is the text that the program composed.
std::string requestBodyLine(const std::string& body, std::optional<std::string_view> contentType) {
  const std::string_view shown = shownPart(body, true);
  if (isBinaryType(mediaType(contentType)) || !text::isValidUtf8(shown)) return binaryLine(body, contentType);
  return "Body: " + CommonUtils::maskSensitiveData(shown) + cutNote(body, shown) + "\n";
}

// A reply body is written with each byte read as one character (ISO 8859-1), never decoded as UTF-8,
// so the log shows the bytes the camera sent. Pictures and other binary data (a NUL byte never occurs
// in text) are summarised in one line.
std::string replyBodyLine(const std::string& body, std::optional<std::string_view> contentType) {
  const std::string_view shown = shownPart(body, false);
  if (isBinaryType(mediaType(contentType)) || shown.find('\0') != std::string_view::npos)
    return binaryLine(body, contentType);
  return "Body: " + CommonUtils::maskReplyText(text::latin1ToUtf8(shown)) + cutNote(body, shown) + "\n";
}

// The writer: one thread of its own, so that blocks reach the file in the order given and no request
// waits for a write (nor for the blocking pool's other work).
asio::thread_pool& writer() {
  static asio::thread_pool pool{1};
  return pool;
}

// The failure of the last write, reported to the next append; guarded by failureMutex.
std::mutex failureMutex;
std::string lastFailure;

void writeBlock(const std::filesystem::path& target, const std::string& block) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Cannot open the camera-call log: " + std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && std::uintmax_t(st.st_size) + block.size() > CameraCallLog::kFileLimit &&
      st.st_size > 0) {
    // Full: the log starts again, and the previous one is kept beside it until the next turn.
    ::close(fd);
    std::filesystem::rename(target, std::filesystem::path(target).replace_extension(".1.txt"), ec);
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("Cannot open the camera-call log: " + std::string(std::strerror(errno)));
  }
  ::fchmod(fd, 0600);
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
  {
    std::lock_guard lock(failureMutex);
    if (!lastFailure.empty()) throw std::runtime_error(std::exchange(lastFailure, std::string()));
  }
  asio::post(writer(), [block = std::move(block), target = file()] {
    try {
      writeBlock(target, block);
    } catch (const std::exception& e) {
      std::lock_guard lock(failureMutex);
      lastFailure = e.what();
    }
  });
  co_return;
}

void CameraCallLog::waitForWrites() {
  std::promise<void> done;
  asio::post(writer(), [&done] { done.set_value(); });
  done.get_future().wait();
}

Task<void> CameraCallLog::flush() {
  auto nothing = [] {};
  co_await runOn(writer(), std::move(nothing));
}

}  // namespace cvm
