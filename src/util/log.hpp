#pragma once
// Debug logging facade. Messages pass only in a debug build (NDEBUG not defined); the delivered
// build is a release build, so nothing may depend on them.
#include <string_view>

namespace cvm {

class Log {
 public:
  static void d(std::string_view message);
  static void i(std::string_view message);
  static void e(std::string_view message);
  // Logs one message for the error side and one for the success side of a two-sided result.
  template <class Result>
  static void logResult(const Result& result) {
    if (result.isError()) e(result.error()); else i(result.value());
  }
  static bool enabled();
};

}  // namespace cvm
