#include "core/camera/pass_through_routes.hpp"

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_target.hpp"

namespace cvm {
namespace {

// GET of "snapshotUrl" with the login of "mac" (the default camera login without a record). The URL
// must name its camera by IP literal, so that a request cannot send a stored login to another host.
// Any failure escapes: the plain-text 500.
Task<net::HttpResponse> passThrough(const Request& request) {
  const std::string snapshotUrl = request.require("snapshotUrl");
  const std::string mac = request.require("mac");
  const std::string url = kapi::cameraUrlWithIpHost(snapshotUrl);
  CameraLogin login = co_await loginOrDefault(mac);
  AuthLoggingHttpClient client(std::move(login.userName), std::move(login.password));
  net::HttpResponse response = co_await client.get(url);
  co_return response;
}

}  // namespace

void registerCameraPassThroughRoutes(RouteTable& table) {
  table.get("/api/getStreaming", [](const Request& request, std::span<const std::string>) -> Task<Reply> {
    auto response = co_await passThrough(request);
    auto type = response.headers.get("content-type");
    std::string contentType = type ? std::string(*type) : std::string("application/octet-stream");
    co_return Reply::bytes(200, std::move(response.body), std::move(contentType));
  });
  table.get("/api/getDataOnvif", [](const Request& request, std::span<const std::string>) -> Task<Reply> {
    auto response = co_await passThrough(request);
    co_return Reply::bytes(200, std::move(response.body), kContentTypeJson);
  });
}

}  // namespace cvm
