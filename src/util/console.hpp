#pragma once
// Console lines of the running program (stderr). Unlike Log (the debug facade, silent in release
// builds), these are always written: failed handlers, unreadable records, start-up problems.
// Callers mask secrets before they pass text here (CommonUtils::maskSensitiveData).
#include <fmt/format.h>
#include <string_view>

namespace cvm::console {

void write(std::string_view level, std::string_view line);
// Stops console output (tests that provoke errors on purpose keep their output short).
void setQuiet(bool quiet);

template <class... A>
void error(fmt::format_string<A...> f, A&&... a) { write("error", fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) { write("info", fmt::format(f, std::forward<A>(a)...)); }

}  // namespace cvm::console
