/*
 * Sends one file to a camera as a multipart form, either from bytes in memory or streamed from
 * disk. uploadFormFile takes the file out of a browser request and hands it to uploadToCamera,
 * which probes the page first and then sends head, content and tail under a fresh boundary. The
 * same client does both, since what it learnt from the probe decides how the upload is sent.
 */
#include "maintenance/camera_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <system_error>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "core/server/multipart.hpp"

namespace cvm {
namespace {

// The multipart body of one file part, the file read piece by piece on the blocking pool. The file is
// opened once: its size is fixed then, and a file that shrinks meanwhile fails the upload.
class MultipartFileSource final : public net::BodySource {
 public:
  MultipartFileSource(std::string head, const std::filesystem::path& file, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Only a regular file has an st_size that can serve as the length of the content.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      // errno is saved before close can change it. The descriptor is closed here because a
      // constructor that throws gets no destructor call.
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::system_error(error, std::generic_category(), "Cannot read " + file.string());
    }
    fileSize_ = std::uint64_t(st.st_size);
  }
  ~MultipartFileSource() override { ::close(fd_); }
  // The object owns the descriptor; a copy would close it a second time.
  MultipartFileSource(const MultipartFileSource&) = delete;
  MultipartFileSource& operator=(const MultipartFileSource&) = delete;

  std::uint64_t size() const override { return head_.size() + fileSize_ + tail_.size(); }

  // Fills out from head, file and tail in turn and comes back short only at the end of the body.
  // With a head of 100 bytes, a file of 1000 and a tail of 20, a read of 64 bytes at offset 1090
  // takes the last 10 file bytes and the 20 of the tail, so it returns 30.
  Task<std::size_t> read(std::uint64_t offset, std::span<char> out) override {
    std::size_t done = 0;
    done += copyFrom(head_, offset, out);
    if (done < out.size() && offset + done < head_.size() + fileSize_) {
      const std::uint64_t at = offset + done - head_.size();
      const std::size_t want = std::size_t(std::min<std::uint64_t>(out.size() - done, fileSize_ - at));
      // The raw pointer and descriptor go to another thread, so the buffer and this object must
      // outlive the await.
      auto readFile = [fd = fd_, to = out.data() + done, want, at] { return readAt(fd, to, want, at); };
      const std::size_t got = co_await runBlocking(std::move(readFile));
      if (got != want) throw std::runtime_error("the file became shorter while it was sent");
      done += got;
    }
    // Room left in out means that head and file are used up, so the subtraction cannot fall below
    // zero.
    if (done < out.size()) done += copyFrom(tail_, offset + done - head_.size() - fileSize_, out.subspan(done));
    co_return done;
  }

 private:
  // The part of `text` from `offset` that fits into out; none when offset lies beyond it.
  static std::size_t copyFrom(const std::string& text, std::uint64_t offset, std::span<char> out) {
    if (offset >= text.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), text.size() - std::size_t(offset));
    std::memcpy(out.data(), text.data() + offset, n);
    return n;
  }
  static std::size_t readAt(int fd, char* to, std::size_t want, std::uint64_t at) {
    std::size_t got = 0;
    while (got < want) {
      // pread takes its own offset and may return less than asked, hence the loop.
      const ssize_t n = ::pread(fd, to + got, want - got, off_t(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the upload file");
      // End of file before want bytes: the short count makes read() throw.
      if (n == 0) break;
      got += std::size_t(n);
    }
    return got;
  }

  std::string head_, tail_;
  int fd_ = -1;
  std::uint64_t fileSize_ = 0;
};

Task<std::string> readWhole(net::BodySource& source) {
  std::string body(std::size_t(source.size()), '\0');
  // One call is enough, because a source fills the span unless the body ends first.
  const std::size_t got = co_await source.read(0, std::span<char>(body.data(), body.size()));
  if (got != body.size()) throw std::runtime_error("the file became shorter while it was sent");
  co_return body;
}

}  // namespace

std::string multipartFileHead(const std::string& boundary, const std::string& fieldName,
                              const std::optional<std::string>& fileName) {
  std::string head = "--" + boundary + "\r\n";
  head += "Content-Disposition: form-data; name=\"" + fieldName + "\"";
  // A name that is present but empty still writes the filename parameter; only a missing one
  // leaves it out.
  if (fileName) head += "; filename=\"" + *fileName + "\"";
  head += "\r\nContent-Type: application/octet-stream\r\n\r\n";
  return head;
}

// The leading line break belongs to the delimiter, not to the file, and the two closing dashes
// mark the last part.
std::string multipartFileTail(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

std::string multipartFileBody(const std::string& boundary, const std::string& fieldName,
                              const std::optional<std::string>& fileName, const std::string& bytes) {
  return multipartFileHead(boundary, fieldName, fileName) + bytes + multipartFileTail(boundary);
}

std::string uploadBoundary() {
  static const char* digits = "0123456789abcdef";
  std::string out = "cvm-boundary-";
  // The low four bits of each random character pick a digit: "a" is 0x61 and gives "1".
  for (unsigned char c : DigestAuthClient::randomCnonce()) out += digits[c & 15];
  return out;
}

Task<net::HttpResponse> uploadToCamera(CameraLogin login, CameraUpload upload) {
  // The body-less pre-flight learns the login the page asks for, so that the file goes only once.
  NegotiatingHttpClient client(login.userName, login.password, net::cameraUploadFetchOptions());
  net::HttpRequest preflight;
  preflight.method = "POST";
  preflight.url = upload.url;
  // The reply itself is dropped; what counts is the login state that the client keeps for send().
  co_await client.probe(std::move(preflight));

  const std::string boundary = uploadBoundary();
  net::HttpRequest request;
  request.method = "POST";
  request.url = upload.url;
  for (const auto& [name, value] : upload.extraHeaders.items()) request.headers.add(name, value);
  // The boundary here must be the one in the body, or the camera cannot find the part.
  request.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  if (upload.file) {
    request.bodySource = std::make_shared<MultipartFileSource>(multipartFileHead(boundary, upload.fieldName, upload.fileName),
                                                               *upload.file, multipartFileTail(boundary));
  } else {
    request.body = multipartFileBody(boundary, upload.fieldName, upload.fileName, upload.bytes);
  }
  // A challenge that protects the body needs it whole; the rare camera that asks so gets it so.
  if (client.digestsBody() && request.bodySource) {
    // Moving the source out leaves the request with a single body, the string read here.
    const auto source = std::move(request.bodySource);
    request.body = co_await readWhole(*source);
  }
  net::HttpResponse reply = co_await client.send(std::move(request));
  co_return reply;
}

// The request is held by reference and owns any file on disk, so it must live until the task ends.
// A form that cannot be used ends the call before the camera is contacted.
Task<Result<net::HttpResponse>> uploadFormFile(const Request& request, CameraLogin login, CameraUpload upload,
                                               std::string missingFile) {
  std::optional<Failure> failure;
  try {
    auto parts = getFormData(request);
    auto file = parts.find("file");
    if (file == parts.end()) failure = Failure{FailureKind::badInput, std::move(missingFile)};
    else if (file->second.file) upload.file = file->second.file->path;  // the request keeps it until it ends
    else upload.bytes = std::move(file->second.data);
  } catch (const std::exception& e) {
    failure = Failure{FailureKind::badInput, "Error: " + failureText(e)};
  }
  if (failure) co_return *failure;
  try {
    net::HttpResponse response = co_await uploadToCamera(std::move(login), std::move(upload));
    co_return response;
  } catch (const std::exception& e) {
    // Unlike a form error, which is bad input, the kind of this failure depends on the exception.
    failure = Failure{kapi::failureKindOf(e), "Error: " + failureText(e)};
  }
  co_return *failure;
}

}  // namespace cvm
