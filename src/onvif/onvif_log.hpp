#pragma once
// The ONVIF client's log: one printer process-wide, replaced at every connect, appending one line per
// record to the ONVIF log file (and echoing it to standard output in the level's colour).
//
// The file is written by a writer thread, in the order the records were made, so that the event loop
// never waits for the disk. Password element texts are masked before a line leaves the loop.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvm::onvif {

enum class LogLevel { debug, info, warning, error };

struct LogRecord {
  LogLevel level = LogLevel::debug;
  std::string message;
  std::string loggerName;
  std::chrono::system_clock::time_point time;  // shown in local time
  std::optional<std::string> stackTrace;
};

class FileSavingPrettyPrinter {
 public:
  FileSavingPrettyPrinter(bool colors, std::filesystem::path path);

  void onLog(const LogRecord& record) const;
  const std::filesystem::path& path() const { return path_; }

  // prefix, local time of day, " LEVEL    ", logger name, " - ", message; Password texts as "****".
  static std::string formatLine(const LogRecord& record);
  // Replaces the text content of every element whose local name is "Password" by "****".
  static std::string maskPasswords(std::string_view text);

  // Waits until every record handed over so far has been written.
  static void flush();
  // Standard-output echo (on by default; tests turn it off).
  static void setConsoleOutput(bool on);

 private:
  bool colors_;
  std::filesystem::path path_;
};

class OnvifLog {
 public:
  static void setPrinter(std::shared_ptr<const FileSavingPrettyPrinter> printer);
  static void log(LogLevel level, std::string_view logger, std::string message);
  static void debug(std::string_view logger, std::string message) { log(LogLevel::debug, logger, std::move(message)); }
  static void info(std::string_view logger, std::string message) { log(LogLevel::info, logger, std::move(message)); }
  static void error(std::string_view logger, std::string message) { log(LogLevel::error, logger, std::move(message)); }
};

}  // namespace cvm::onvif
