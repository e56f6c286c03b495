/*
 * Reads and changes a camera's clock settings over HTTP, as queries on the camera's "Time" keys.
 * An operation hands its arguments to the matching request builder, which makes the query and
 * waits for the raw reply; the operation then turns that reply into key/value pairs or a bare
 * acceptance. The builders differ in how they reach the camera: some have a second URL to fall
 * back on, others make one attempt. Nothing is kept between calls, and the camera target is moved
 * along from operation to builder.
 */
#include "maintenance/date_and_time.hpp"

#include <chrono>

#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "util/time_limits.hpp"

namespace cvm {
namespace {

using kapi::KapiQuery;

// The URL in the record's scheme and port (form B1), and plain HTTP on port 80 beside it when the
// record lets the login go over plain HTTP; an HTTPS-only camera's login never does.
std::vector<std::string> urls(const CameraTarget& camera, const KapiQuery& query, bool plainFirst) {
  // The record's own URL is in the list unconditionally, so there is at least one to try. With
  // plain HTTP allowed, plainFirst gives {plain, B1} and otherwise {B1, plain}; without it the
  // list is {B1} whatever plainFirst says.
  std::vector<std::string> out{kapi::urlB1(camera.record(), camera.ip(), query)};
  if (kapi::allowsPlainHttp(camera.record())) {
    auto plain = kapi::urlPlainHttp(camera.ip(), query);
    if (plainFirst) out.insert(out.begin(), std::move(plain));
    else out.push_back(std::move(plain));
  }
  return out;
}

// Not a coroutine: the URL list is built before the task is returned, so this helper does not hold
// on to its reference parameters.
Task<FetchResult> plainFirst(const CameraTarget& camera, const KapiQuery& query) {
  return kapi::fetchFirstAnswer(camera.login(), urls(camera, query, true));
}

// One attempt at the record's own scheme and port, with no second URL to fall back on.
Task<FetchResult> once(const CameraTarget& camera, const KapiQuery& query) {
  return kapi::fetchGet(camera.login(), kapi::urlB1(camera.record(), camera.ip(), query));
}

}  // namespace

Task<FetchResult> DateAndTime::getCurrentDataAndTimeXML(CameraTarget camera) {
  const auto query = KapiQuery::read("Time");
  co_return co_await kapi::fetchFirstAnswer(camera.login(), urls(camera, query, false));
}

Task<FetchResult> DateAndTime::updateNTPServerXML(CameraTarget camera, std::string value) {
  const auto query = KapiQuery::update().add("Time.NTP.Enabled", value);
  FetchResult result = co_await plainFirst(camera, query);
  // The transport may succeed while the body reports an error, so the body is checked before the
  // reply counts as a success.
  co_return kapi::refuseBodyWith(std::move(result), "500");
}

Task<FetchResult> DateAndTime::updateNTPServerAddressXML(CameraTarget camera, std::string server) {
  constexpr auto kLimit = std::chrono::seconds(15);
  const auto query = KapiQuery::update().add("Time.NTP.Server", server);
  // With a single URL the 15 seconds cover one exchange and are not shared with a fallback
  // attempt.
  auto exchange = once(camera, query);
  FetchResult result = FetchResult::failure("");
  try {
    // Other exceptions than TimedOut are not caught here and reach the awaiting caller.
    result = co_await withTimeLimit(std::move(exchange), kLimit, "The camera did not answer within 15 seconds");
  } catch (const TimedOut& e) {
    // This operation's own limit, not the request limit: the camera is slow here, not gone.
    co_return FetchResult::failure(std::string("Error: ") + e.what(), FailureKind::slowAnswer);
  }
  co_return kapi::refuseBodyWith(std::move(result), "500");
}

Task<FetchResult> DateAndTime::updateTimeXml(CameraTarget camera, std::string hour, std::string minute) {
  // Hour and minute travel in one query; two requests could leave the new hour beside the old
  // minute if the second failed.
  const auto query = KapiQuery::update().add("Time.ServerTime.Hour", hour).add("Time.ServerTime.Minute", minute);
  co_return co_await plainFirst(camera, query);
}

Task<FetchResult> DateAndTime::updateDateXml(CameraTarget camera, std::string day, std::string month, std::string year) {
  // The three parts go together, since going from 31 January to 28 February one field at a time
  // could pass through 31 February.
  const auto query = KapiQuery::update()
                         .add("Time.ServerDate.Day", day)
                         .add("Time.ServerDate.Month", month)
                         .add("Time.ServerDate.Year", year);
  co_return co_await plainFirst(camera, query);
}

Task<FetchResult> DateAndTime::updateTimeZoneXML(CameraTarget camera, std::string value) {
  const auto query = KapiQuery::update().add("Time.ServerTime.TimeZone", value);
  co_return co_await once(camera, query);
}

Task<FetchResult> DateAndTime::updateDateFormatXML(CameraTarget camera, std::string value) {
  const auto query = KapiQuery::update().add("Time.ServerDate.Format", value);
  co_return co_await once(camera, query);
}

Task<FetchResult> DateAndTime::updateTimeFormatXML(CameraTarget camera, std::string value) {
  const auto query = KapiQuery::update().add("Time.ServerTime.Format", value);
  co_return co_await once(camera, query);
}

Task<Result<OrderedPairs>> DateAndTime::getCurrentDataAndTime(CameraTarget camera) {
  FetchResult reply = co_await getCurrentDataAndTimeXML(std::move(camera));
  co_return co_await kapi::keyValuesOf(std::move(reply));
}

Task<Result<OrderedPairs>> DateAndTime::updateNTP(CameraTarget camera, std::string value) {
  // The values returned are read from the camera's reply to the update, not copied from the
  // argument.
  co_return kapi::echoedValues(co_await updateNTPServerXML(std::move(camera), std::move(value)));
}

Task<Result<OrderedPairs>> DateAndTime::updateNTPServer(CameraTarget camera, std::string server) {
  co_return kapi::echoedValues(co_await updateNTPServerAddressXML(std::move(camera), std::move(server)));
}

Task<Result<Done>> DateAndTime::updateTime(CameraTarget camera, std::string hour, std::string minute) {
  co_return kapi::accepted(co_await updateTimeXml(std::move(camera), std::move(hour), std::move(minute)));
}

Task<Result<Done>> DateAndTime::updateDate(CameraTarget camera, std::string day, std::string month, std::string year) {
  co_return kapi::accepted(
      co_await updateDateXml(std::move(camera), std::move(day), std::move(month), std::move(year)));
}

Task<Result<Done>> DateAndTime::updateTimeZone(CameraTarget camera, std::string value) {
  co_return kapi::accepted(co_await updateTimeZoneXML(std::move(camera), std::move(value)));
}

Task<Result<Done>> DateAndTime::updateDateFormat(CameraTarget camera, std::string value) {
  co_return kapi::accepted(co_await updateDateFormatXML(std::move(camera), std::move(value)));
}

Task<Result<Done>> DateAndTime::updateTimeFormat(CameraTarget camera, std::string value) {
  co_return kapi::accepted(co_await updateTimeFormatXML(std::move(camera), std::move(value)));
}

}  // namespace cvm
