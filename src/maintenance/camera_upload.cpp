#include "maintenance/camera_upload.hpp"

#include <stdexcept>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "core/server/multipart.hpp"

namespace cvm {
namespace {

bool offers(const std::vector<AuthChallenge>& challenges, std::string_view scheme) {
  for (const auto& c : challenges)
    if (iequals(c.scheme, scheme)) return true;
  return false;
}

}  // namespace

std::string multipartFileBody(const std::string& boundary, const std::string& fieldName,
                              const std::optional<std::string>& fileName, const std::string& bytes) {
  std::string body = "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + fieldName + "\"";
  if (fileName) body += "; filename=\"" + *fileName + "\"";
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

std::string uploadBoundary() {
  static const char* digits = "0123456789abcdef";
  std::string out = "cvm-boundary-";
  for (unsigned char c : DigestAuthClient::randomCnonce()) out += digits[c & 15];
  return out;
}

Task<net::HttpResponse> uploadToCamera(CameraLogin login, CameraUpload upload) {
  auto inner = std::make_shared<net::HttpClient>(net::cameraUploadFetchOptions());
  net::HttpRequest preflight;
  preflight.method = "POST";
  preflight.url = upload.url;
  net::HttpResponse answer = co_await inner->send(preflight);

  const std::string boundary = uploadBoundary();
  net::HttpRequest request;
  request.method = "POST";
  request.url = upload.url;
  for (const auto& [name, value] : upload.extraHeaders.items()) request.headers.add(name, value);
  request.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = multipartFileBody(boundary, upload.fieldName, upload.fileName, upload.bytes);

  if (answer.status != 401) {
    net::HttpResponse reply = co_await inner->send(std::move(request));
    co_return reply;
  }
  const auto headers = challengeHeaders(answer);
  const auto challenges = parseChallenges(headers);
  if (offers(challenges, "digest")) {
    DigestAuthClient digest(login.userName, login.password, headers, inner);
    net::HttpResponse reply = co_await digest.send(std::move(request));
    co_return reply;
  }
  if (offers(challenges, "basic")) {
    auto url = kapi::readHttpUrl(upload.url);
    if (!url || url->scheme != "https")
      throw std::runtime_error("the camera asks for Basic authentication over plain HTTP; the login is not sent");
    BasicAuthClient basic(login.userName, login.password, inner);
    net::HttpResponse reply = co_await basic.send(std::move(request));
    co_return reply;
  }
  throw std::runtime_error("the camera asks for a login without a usable challenge");
}

Task<Result<net::HttpResponse>> uploadFormFile(const Request& request, CameraLogin login, CameraUpload upload,
                                               std::string missingFile) {
  std::optional<Failure> failure;
  try {
    auto parts = getFormData(request);
    auto file = parts.find("file");
    if (file == parts.end()) failure = Failure{FailureKind::badInput, std::move(missingFile)};
    else upload.bytes = std::move(file->second.data);
  } catch (const std::exception& e) {
    failure = Failure{FailureKind::badInput, "Error: " + failureText(e)};
  }
  if (failure) co_return *failure;
  try {
    net::HttpResponse response = co_await uploadToCamera(std::move(login), std::move(upload));
    co_return response;
  } catch (const std::exception& e) {
    failure = Failure{kapi::failureKindOf(e), "Error: " + failureText(e)};
  }
  co_return *failure;
}

}  // namespace cvm
