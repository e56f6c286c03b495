// The eight date-and-time routes: read the camera and the values, call one operation, answer its result.
#include "core/camera/camera_reply.hpp"
#include "util/text_codec.hpp"
#include "maintenance/date_and_time.hpp"
#include "maintenance/maintenance_routes.hpp"

namespace cvm {
namespace {

using C = DateAndTime;

// The first n parts of a value split at `separator`; fewer parts make the handler fail.
std::vector<std::string> parts(const Request& r, std::string_view name, char separator, std::size_t n) {
  // Splits first and counts after, so extra parts are dropped: "10:30:45" with n = 2 gives "10"
  // and "30", while "10" alone gives one part and throws. Callers can therefore index 0 to n - 1
  // without a check of their own.
  auto out = text::split(r.require(name), separator);
  if (out.size() < n) throw MissingParameter(std::string(name));
  out.resize(n);
  return out;
}

}  // namespace

// The handlers are plain lambdas that read their parameters before the operation's task is
// returned. The operations take strings by value, so the running task does not depend on the
// request reference.
void registerDateAndTimeRoutes(RouteTable& t) {
  t.get("/api/getDataAndTime/",
        cameraRoute([](CameraTarget c, const Request&) { return C::getCurrentDataAndTime(std::move(c)); }));
  t.get("/api/updateNTP/",
        cameraRoute([](CameraTarget c, const Request& r) { return C::updateNTP(std::move(c), r.require("ntp")); }));
  t.get("/api/updateNTPServer/", cameraRoute([](CameraTarget c, const Request& r) {
          // The parameter is "ntp" here as well, but it carries the server, not the enabled value
          // that updateNTP takes.
          return C::updateNTPServer(std::move(c), r.require("ntp"));
        }));
  t.get("/api/updateTime/", cameraRoute([](CameraTarget c, const Request& r) {
          auto hm = parts(r, "time", ':', 2);
          return C::updateTime(std::move(c), std::move(hm[0]), std::move(hm[1]));
        }));
  t.get("/api/updateDate/", cameraRoute([](CameraTarget c, const Request& r) {
          // The day comes first: "05-03-2024" is sent as day 05, month 03, year 2024.
          auto dmy = parts(r, "date", '-', 3);
          return C::updateDate(std::move(c), std::move(dmy[0]), std::move(dmy[1]), std::move(dmy[2]));
        }));
  t.get("/api/updateTimeZone/", cameraRoute([](CameraTarget c, const Request& r) {
          return C::updateTimeZone(std::move(c), r.require("time_zone"));
        }));
  t.get("/api/updateDateFormat/", cameraRoute([](CameraTarget c, const Request& r) {
          return C::updateDateFormat(std::move(c), r.require("date_format"));
        }));
  t.get("/api/updateTimeFormat/", cameraRoute([](CameraTarget c, const Request& r) {
          return C::updateTimeFormat(std::move(c), r.require("time_format"));
        }));
}

}  // namespace cvm
