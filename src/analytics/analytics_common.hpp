#pragma once
// What the detection and analytics operations share: the checks made before anything is sent, the
// three ways a request reaches the camera, and the readers of a key=value reply.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_target.hpp"
#include "core/camera/kapi_query.hpp"
#include "util/runtime.hpp"

namespace cvm::analytics {

// An image source as the alarm element names carry it: empty (the element without a number) or one
// sensor number, 1 to 4.
bool isAlarmImageSource(std::string_view text);
// A decimal number with optional blanks around it; none when it is no finite number.
std::optional<double> readDecimal(std::string_view text);

// 500 {"status": false, "error": "Invalid parameter"}, nothing sent.
Failure invalidParameter();

// GET to the request's address by the builders' port rule (form B1), with the stored login.
Task<FetchResult> getAtRequestAddress(const CameraTarget& camera, const kapi::KapiQuery& query);
// GET to the record's own address (form B2); the request's address is not used.
Task<FetchResult> getAtStoredAddress(const CameraTarget& camera, const kapi::KapiQuery& query);
// GET to the shared sender's URL: the request's address with the record's scheme and effective port.
Task<FetchResult> getShared(const CameraTarget& camera, const kapi::KapiQuery& query);

// The strict reading of a reply to `to`, with each key mapped; a key mapped to the empty text is dropped.
Result<OrderedPairs> mappedPairs(FetchResult result, kapi::ReplyTo to,
                                 const std::function<std::string(const std::string&)>& mapKey);

// "Analytics.Engine.<m>.<setting>" with m one of `engines` (as written, in decimal) and setting one of
// `settings`, mapped to engine 3's key; any other key maps to the empty text.
std::function<std::string(const std::string&)> engineThreeKeys(std::vector<std::string> engines,
                                                               std::vector<std::string> settings);

// The answer to a read, read into a T: the error lines of groups the camera lacks are left out, and
// an answer of error lines alone fails; a body that `read` cannot read fails with `prefix` and the
// reason. A large body is judged and read on the blocking pool, so that a huge reply does not hold
// the loop.
template <class T>
Task<Result<T>> readDocument(FetchResult result, std::function<T(const std::string&)> read, std::string prefix) {
  constexpr std::size_t kLoopLimit = std::size_t(1) << 20;
  if (result.isError()) co_return result.fault();
  const bool large = result.value().size() > kLoopLimit;
  auto work = [answer = std::move(result), read = std::move(read), prefix = std::move(prefix)]() mutable -> Result<T> {
    const FetchResult judged = kapi::judgeReply(std::move(answer), kapi::ReplyTo::read);
    if (judged.isError()) return judged.fault();
    try {
      return read(judged.value());
    } catch (const std::exception& e) {
      return Result<T>::failure(prefix + e.what(), FailureKind::unreadableReply);
    }
  };
  if (!large) co_return work();
  Result<T> out = co_await runBlocking(std::move(work));
  co_return out;
}

}  // namespace cvm::analytics
