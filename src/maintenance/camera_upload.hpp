#pragma once
// A file sent to a camera's upload page (restore, HTTPS certificate) as multipart/form-data, after a
// body-less pre-flight POST that finds out which login the page asks for. Uploads do not go to the
// camera-call log.
#include <filesystem>
#include <optional>
#include <string>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/http_transport.hpp"
#include "core/routes/request.hpp"
#include "util/headers.hpp"
#include "util/runtime.hpp"

namespace cvm {

struct CameraUpload {
  std::string url;                      // an absolute camera URL
  std::string fieldName = "file";       // the form field of the one file part
  std::optional<std::string> fileName;  // the part's file name, none for a part without one
  std::string bytes;
  // When set, the part's content is read from this file while it is sent (bytes is then not used), so
  // that the file is never whole in memory. A file that cannot be opened fails the upload.
  std::optional<std::filesystem::path> file;
  Headers extraHeaders;                 // sent beside the multipart Content-Type
};

// The pre-flight goes out without credentials; only a 401 brings them, answered as every other camera
// request answers one (Digest when the challenge offers it, else Basic), and the file then goes once
// with the login. A 401 without a usable challenge throws. Returns the camera's reply to the upload;
// throws on a transport failure.
Task<net::HttpResponse> uploadToCamera(CameraLogin login, CameraUpload upload);

// The form part "file" of the browser's multipart request, uploaded as upload.bytes. A request that is
// not multipart form data fails with "Error: <text>", one without the part with `missingFile`, and a
// failed exchange with "Error: <text>"; the camera's reply is not judged here.
Task<Result<net::HttpResponse>> uploadFormFile(const Request& request, CameraLogin login, CameraUpload upload,
                                               std::string missingFile);

// A multipart/form-data body of one file part (content type application/octet-stream).
std::string multipartFileHead(const std::string& boundary, const std::string& fieldName,
                              const std::optional<std::string>& fileName);
std::string multipartFileTail(const std::string& boundary);
std::string multipartFileBody(const std::string& boundary, const std::string& fieldName,
                              const std::optional<std::string>& fileName, const std::string& bytes);
// A boundary that does not occur in uploaded bytes by chance.
std::string uploadBoundary();

}  // namespace cvm
