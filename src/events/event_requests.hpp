#pragma once
// The request forms and reply readings that the events controllers share.
#include <optional>
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_target.hpp"
#include "core/camera/common_utils.hpp"
#include "util/runtime.hpp"

namespace cvm::events {

using kapi::everyPair;
using kapi::KapiQuery;
using Pairs = Task<Result<OrderedPairs>>;

// The request's address with the stored scheme and port (the shared sender's URL).
inline Task<FetchResult> sendToRequestAddress(const CameraTarget& camera, const KapiQuery& query) {
  return kapi::fetchGet(camera.login(), kapi::urlB3(camera.record(), camera.ip(), query));
}

// The request's address with the port rule of a request builder of its own.
inline Task<FetchResult> sendB1(const CameraTarget& camera, const KapiQuery& query) {
  return kapi::fetchGet(camera.login(), kapi::urlB1(camera.record(), camera.ip(), query));
}

// The camera's stored address; the request's address is not used.
inline Task<FetchResult> readStored(const CameraTarget& camera, const KapiQuery& query) {
  return kapi::fetchGet(camera.login(), kapi::urlB2(camera.record(), query));
}

// "Record." then the image source and "." when there is one, then the rest of the element's name.
inline std::string recordElement(const std::string& imageSourceId, std::string_view rest) {
  return "Record." + (imageSourceId.empty() ? std::string() : imageSourceId + ".") + std::string(rest);
}

// One element updated at the request's address; every key of the answer.
inline Pairs updateOne(CameraTarget camera, std::string element, std::string value) {
  const auto query = KapiQuery::update().add(element, value);
  FetchResult result = co_await sendToRequestAddress(camera, query);
  co_return everyPair(std::move(result), kapi::ReplyTo::update);
}

}  // namespace cvm::events
