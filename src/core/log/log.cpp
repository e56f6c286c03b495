/*
 * Sends messages to one coloured spdlog console logger, made on first use. With NDEBUG defined,
 * the three calls return before they touch the logger, so it is never created.
 */
#include "util/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace cvm {
namespace {
std::shared_ptr<spdlog::logger>& logger() {
  static auto l = [] {
    auto lg = spdlog::stdout_color_mt("cvm");
    lg->set_pattern("%^[%H:%M:%S.%e %l]%$ %v");
    lg->set_level(spdlog::level::debug);
    return lg;
  }();
  return l;
}
}  // namespace

bool Log::enabled() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

void Log::d(std::string_view m) { if (enabled()) logger()->debug(m); }
void Log::i(std::string_view m) { if (enabled()) logger()->info(m); }
void Log::e(std::string_view m) { if (enabled()) logger()->error(m); }

}  // namespace cvm
