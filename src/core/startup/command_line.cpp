/*
 * Turns the launch arguments into a CommandLine value or an error text, and later stores that
 * value as preferences. Parsing touches neither the disk nor the console, so it can run before the
 * settings store is opened. Applying goes through PreferenceHelper and is a coroutine, so it has
 * to be awaited on the loop.
 */
#include "core/startup/command_line.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "core/settings/preference_helper.hpp"
#include "core/startup/notice_window.hpp"
#include "util/console.hpp"

namespace cvm {
namespace {

constexpr std::string_view kUsage =
    "Usage: xov_linux [--port N] [--http | --https] [--set KEY=VALUE]... [--help]\n"
    "Runs Corvane Camera Manager: a local web service on 127.0.0.1 that a browser opens.\n"
    "  --port N   serve on port N (1 to 9999) from now on\n"
    "  --http     serve plain HTTP from now on\n"
    "  --https    serve HTTPS from now on\n"
    "  --set KEY=VALUE  store a setting that no screen sets: downloadServer, certificateHostName,\n"
    "             feedbackMailbox, feedbackRelayHost, feedbackRelayPort, feedbackRelayUserName,\n"
    "             feedbackRelayPassword\n"
    "  --help     print this text and exit\n"
    "A second launch while one runs brings the running one to the front.\n";

// The stored settings that no screen sets: the download server of firmware and the update check, the
// camera certificates' host name and the relay of feedback mail.
constexpr std::array<std::string_view, 7> kSettableKeys{
    "downloadServer",    "certificateHostName", "feedbackMailbox",      "feedbackRelayHost",
    "feedbackRelayPort", "feedbackRelayUserName", "feedbackRelayPassword"};

}  // namespace

std::string_view usageText() { return kUsage; }

// A repeated --port or scheme option overwrites the earlier one, while repeated --set pairs are
// all kept.
std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (a == "--help" || a == "-h") {
      // Parsing goes on after --help, so a bad option further along still wins over it.
      options.help = true;
    } else if (a == "--http" || a == "--https") {
      // Dropping the two dashes leaves the stored form: "--https" becomes "https".
      options.scheme = a.substr(2);
    } else if (a == "--port" || a == "--set") {
      if (i + 1 == arguments.size()) return a + " needs a value";
      const std::string& value = arguments[++i];
      if (a == "--port") {
        options.port = WebBrowser::portOfField(value);
        if (!options.port) return "--port takes a port from 1 to 9999: " + value;
        continue;
      }
      // Only the first "=" splits, so "feedbackRelayPassword=a=b" gives the value "a=b", and
      // "KEY=" gives an empty value.
      const auto eq = value.find('=');
      std::string key = value.substr(0, eq);
      // Without "=" the key holds the whole argument, which may be a secret, so the message then
      // describes the mistake instead of quoting it.
      if (eq == std::string::npos || std::ranges::find(kSettableKeys, key) == kSettableKeys.end())
        return fmt::format("--set takes KEY=VALUE with KEY one of {}: {}", fmt::join(kSettableKeys, ", "),
                           eq == std::string::npos ? "no \"=\" in the argument" : key);
      options.settings.emplace_back(std::move(key), value.substr(eq + 1));
    } else {
      return "unknown option: " + a;
    }
  }
  return options;
}

Task<void> applyCommandLine(CommandLine options) {
  if (options.port) co_await PreferenceHelper::savePort(*options.port);
  if (options.scheme) co_await PreferenceHelper::savehttp_https(*options.scheme);
  // Pairs are written in the order given, so the last value for a repeated key stays.
  for (const auto& [key, value] : options.settings) {
    co_await PreferenceHelper::safeWrite(key, value);
    console::info("The setting {} is stored", key);
  }
}

}  // namespace cvm
