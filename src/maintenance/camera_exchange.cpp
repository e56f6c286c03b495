/*
 * Builds the URLs and requests of maintenance calls to a camera and judges the bodies that come
 * back. A URL builder checks the IP literal before the record makes a URL of it, and an accepted
 * body is moved, not copied, into the operation's text.
 */
#include "maintenance/camera_exchange.hpp"

#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_url.hpp"

namespace cvm::maintenance {

std::string phpUrlB1(const CameraAuthorization& record, std::string_view ip, const kapi::KapiQuery& query) {
  kapi::requireIpLiteral(ip);
  return kapi::cameraUrl(record.builderUrl(std::string(ip), "/php/" + query.text()));
}

std::string phpUrlB2(const CameraAuthorization& record, const kapi::KapiQuery& query) {
  kapi::requireIpLiteral(record.ip.value_or(""));
  return kapi::cameraUrl(record.buildUrl("/php/" + query.text()));
}

// The parameters are taken by value, because the coroutine may still be suspended when the
// caller's own strings are gone.
Task<FetchResult> sendXmlTyped(CameraLogin login, std::string method, std::string url, std::string body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.add("Content-Type", "application/xml");
  request.body = std::move(body);
  FetchResult result = co_await kapi::fetch(std::move(login), std::move(request));
  co_return result;
}

kapi::KapiQuery accountSpec(kapi::Literal action, std::string_view user, std::string_view password,
                            std::string_view level) {
  kapi::KapiQuery q("acctmgmt.cgi");
  q.add("action", action.text()).addFields({{"user", user}, {"password", password}, {"level", level}});
  return q;
}

bool accountChangeRefused(std::string_view body) {
  // Either sign is enough, and the marker counts anywhere in the body, not just at its start.
  return body.find("[Error 400]") != std::string_view::npos || kapi::hasErrorLine(body);
}

Result<CameraText> acceptedBody(FetchResult result) {
  if (auto verdict = kapi::accepted(result); verdict.isError()) return verdict.fault();
  return CameraText{std::move(result).value()};
}

}  // namespace cvm::maintenance
