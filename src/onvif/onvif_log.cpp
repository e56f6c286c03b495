/*
 * Writes log records to a file and the console without making the code that logs wait for the
 * disk. A record goes from the log call through the installed printer, which builds the finished
 * text with password elements masked, into a queue that one background thread empties in order.
 * The queue and its two counters are shared under one mutex. Without an installed printer, records
 * logged here are dropped.
 */
#include "onvif/onvif_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace cvm::onvif {
namespace {

// One record with its text complete and already masked, so the writer thread needs neither the
// printer nor the record. The file text carries no colour codes added by the printer; the console
// text may.
struct Pending {
  std::filesystem::path path;
  std::string fileText;
  std::string consoleText;
};

// Never destroyed: records may still be queued while static objects go away at exit.
class Writer {
 public:
  // The first use, even just switching the console output, creates the writer and starts its
  // thread; the language makes this happen once when several threads arrive together.
  static Writer& instance() {
    static Writer* w = new Writer;
    return *w;
  }

  void push(Pending p) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(p));
      ++queued_;
    }
    cv_.notify_all();
  }

  // Waits only for what was queued before the call: with 5 queued and 3 written it returns after
  // two more, even if a sixth record arrives meanwhile.
  void flush() {
    std::unique_lock lock(mutex_);
    auto target = queued_;
    done_cv_.wait(lock, [&] { return written_ >= target; });
  }

  // Atomic because callers set it while the writer thread reads it, outside the mutex.
  std::atomic<bool> console{true};

 private:
  Writer() { std::thread([this] { run(); }).detach(); }

  void run() {
    for (;;) {
      Pending p;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the mutex, so a slow disk does not hold up push.
      write(p);
      {
        std::lock_guard lock(mutex_);
        // Counts the record even when its file could not be opened or written; otherwise flush
        // would wait forever.
        ++written_;
      }
      done_cv_.notify_all();
    }
  }

  void write(const Pending& p) {
    if (console) {
      std::fwrite(p.consoleText.data(), 1, p.consoleText.size(), stdout);
      std::fflush(stdout);
    }
    // A log that cannot be written loses the record; the operation that logged goes on.
    std::error_code ec;
    std::filesystem::create_directories(p.path.parent_path(), ec);
    // The log holds camera replies: the user's own to read (0600), and never written through a link.
    const int fd = ::open(p.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    // A write may take only part of the text, so the loop goes on from the bytes done. An
    // interrupted call is repeated; other errors drop the rest.
    for (std::size_t done = 0; done < p.fileText.size();) {
      const ssize_t n = ::write(fd, p.fileText.data() + done, p.fileText.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  std::mutex mutex_;
  std::condition_variable cv_, done_cv_;
  std::deque<Pending> queue_;
  unsigned long long queued_ = 0, written_ = 0;
};

std::string_view prefix(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "\U0001F41B ";
    case LogLevel::info: return "\U0001F47B ";
    case LogLevel::warning: return "\u26A0\uFE0F ";
    case LogLevel::error: return "\u203C\uFE0F ";
  }
  return "\U0001F914 ";
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "UNKNOWN";
}

std::string_view colour(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "\x1b[90m";
    case LogLevel::info: return "\x1b[36m";
    case LogLevel::warning: return "\x1b[33m";
    case LogLevel::error: return "\x1b[31m";
  }
  return "";
}

// Local time with three decimals, or six when the microseconds are not whole milliseconds: 12000
// µs gives ".012", 12345 µs gives ".012345".
std::string timeOfDay(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 1000);
  if (micros % 1000 != 0) out += fmt::format("{:03}", micros % 1000);
  return out;
}

bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

std::shared_ptr<const FileSavingPrettyPrinter>& currentPrinter() {
  static std::shared_ptr<const FileSavingPrettyPrinter> printer;
  return printer;
}

}  // namespace

FileSavingPrettyPrinter::FileSavingPrettyPrinter(bool colors, std::filesystem::path path)
    : colors_(colors), path_(std::move(path)) {}

// Replaces the content of each closed Password element, whatever its prefix: <a:Password
// Type="x">abc</a:Password> becomes <a:Password Type="x">****</a:Password>. The fixed four stars
// hide the length too.
std::string FileSavingPrettyPrinter::maskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    // Read the tag name (with any prefix) after '<'.
    std::size_t n = lt + 1;
    while (n < text.size() && nameChar(text[n])) ++n;
    std::string_view name = text.substr(lt + 1, n - lt - 1);
    auto colon = name.rfind(':');
    // Comparing only the part after the last colon makes the match independent of the prefix a
    // camera chooses.
    std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    std::size_t gt = text.find('>', n);
    if (local != "Password" || gt == std::string_view::npos || text[gt - 1] == '/') {
      // Copies up to and including this '<' and resumes right after it, so the scan always
      // advances and still sees tags that follow.
      out.append(text.substr(i, lt + 1 - i));
      i = lt + 1;
      continue;
    }
    // Built from the full name, because the end tag must repeat the prefix of its start tag.
    std::string closing = "</" + std::string(name) + ">";
    std::size_t end = text.find(closing, gt + 1);
    if (end == std::string_view::npos) {
      out.append(text.substr(i, lt + 1 - i));
      i = lt + 1;
      continue;
    }
    out.append(text.substr(i, gt + 1 - i)).append("****").append(closing);
    i = end + closing.size();
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string FileSavingPrettyPrinter::formatLine(const LogRecord& record) {
  std::string line(prefix(record.level));
  line += timeOfDay(record.time);
  line += fmt::format(" {:<8} ", levelName(record.level));
  line += record.loggerName;
  line += " - ";
  line += record.message;
  return maskPasswords(line);
}

// Masking happens here, on the caller's thread, before anything is queued. The colour is reset
// before the line break, so the trace prints uncoloured.
void FileSavingPrettyPrinter::onLog(const LogRecord& record) const {
  std::string line = formatLine(record);
  std::string trace = record.stackTrace ? maskPasswords(*record.stackTrace) + "\n" : std::string();
  std::string console = colors_ ? fmt::format("{}{}\x1b[0m\n", colour(record.level), line) : line + "\n";
  Writer::instance().push(Pending{path_, line + "\n" + trace, console + trace});
}

void FileSavingPrettyPrinter::flush() { Writer::instance().flush(); }

void FileSavingPrettyPrinter::setConsoleOutput(bool on) { Writer::instance().console = on; }

void OnvifLog::setPrinter(std::shared_ptr<const FileSavingPrettyPrinter> printer) {
  currentPrinter() = std::move(printer);
}

void OnvifLog::log(LogLevel level, std::string_view logger, std::string message) {
  const auto& printer = currentPrinter();
  if (!printer) return;
  printer->onLog(LogRecord{level, std::move(message), std::string(logger), std::chrono::system_clock::now(), {}});
}

}  // namespace cvm::onvif
