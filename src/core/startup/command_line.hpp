#pragma once
// The program's command line, read before anything starts: a bad option ends the program there, with
// the usage text, before a second launch hands over and before the settings store is opened, so the
// mistake does not scroll away behind a running service.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/runtime.hpp"

namespace cvm {

// What --help prints (to stdout) and a bad option is answered with (to stderr).
std::string_view usageText();

struct CommandLine {
  bool help = false;
  std::optional<int> port;            // --port N: what the window's Save stores with N in the field
  std::optional<std::string> scheme;  // --http / --https: "http" or "https", what the radio choices store
  std::vector<std::pair<std::string, std::string>> settings;  // --set KEY=VALUE, in the order given
};

// The options of `arguments`, or what is wrong with the first bad one: an unknown option, an option
// without its value, a port the window's field would not take, a key that --set does not store.
// Arguments that are not options (no leading "-", or anything after "--") are left alone: a second
// launch hands them to the first instance, which does not use them. A value is never part of the text.
std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& arguments);

// Stores what the options change, before the web service's first start, so that it starts where they
// say; a --set value is never printed (it can be a password).
Task<void> applyCommandLine(CommandLine options);

}  // namespace cvm
