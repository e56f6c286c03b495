#pragma once
// multipart/form-data (RFC 7578) reader for request bodies. Free of Beast: controllers include it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/routes/request.hpp"

namespace cvm {

// The body is not multipart/form-data, or its structure is broken.
struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file part of a streamed form, received into a temporary file that is removed with the last
// reference to it. A handler that keeps the file moves it away first.
struct ReceivedFile {
  ReceivedFile(std::filesystem::path p, std::uint64_t n) : path(std::move(p)), size(n) {}
  ~ReceivedFile();
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  std::filesystem::path path;
  std::uint64_t size;
};

struct FormPart {
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // present for a file part
  std::string contentType;              // the part's Content-Type, "" when absent
  Headers headers;
  std::string data;                     // the part's bytes, unchanged; empty when `file` holds them
  // The part's bytes in a temporary file: the file parts of a streamed form.
  std::shared_ptr<const ReceivedFile> file;
};

// A form read while its body arrived: its parts in body order, or what broke it.
struct ReceivedForm {
  std::vector<FormPart> parts;
  std::optional<std::string> error;  // the MultipartError's text
};

// Reads a multipart body in pieces of any size, as they arrive, and hands on each part's head and
// bytes; the result does not depend on where the pieces are cut. The bytes of a part are handed on
// as soon as they cannot be the start of the next delimiter, so what is held stays under the length
// of a delimiter line (plus a part head, at most kMaxHeadBytes).
class MultipartReader {
 public:
  static constexpr std::size_t kMaxHeadBytes = 16384;

  // What the reader finds, in body order: begin, the part's bytes in any number of pieces, end.
  class Events {
   public:
    virtual ~Events() = default;
    // The part's name, filename, content type and headers; data and file are empty.
    virtual void begin(FormPart head) = 0;
    virtual void data(std::string_view bytes) = 0;
    virtual void end() = 0;
  };

  // Throws MultipartError when the content type is not multipart/form-data with a boundary.
  MultipartReader(std::string_view contentType, Events& events);
  // Throws MultipartError on a broken body; the reader is then of no further use.
  void feed(std::string_view bytes);
  // The body has ended: throws MultipartError unless the closing delimiter came.
  void finish();

 private:
  enum class State { preamble, afterDelimiter, padding, head, data, epilogue };
  void step(std::string_view& input);
  void beginPart(std::string_view head);

  Events& events_;
  std::string delimiter_;  // "--" boundary
  std::string separator_;  // CRLF "--" boundary
  State state_ = State::preamble;
  std::string held_;       // bytes that the next step needs more of
  bool atStart_ = true;    // no byte of the body read yet (a delimiter may open it without a CRLF)
  std::size_t headScanned_ = 0;  // bytes of the part head searched for its end so far
};

// The boundary parameter of a multipart/form-data Content-Type; throws MultipartError otherwise.
std::string multipartBoundary(std::string_view contentType);
// Every part in the order of the body, held in memory. Throws MultipartError.
std::vector<FormPart> parseMultipart(std::string_view contentType, std::string_view body);
// The request's parts: the streamed form, else its body parsed. Throws MultipartError.
std::vector<FormPart> parseMultipart(const Request& request);
// Parts by field name; a later part with the same name replaces an earlier one. Throws MultipartError.
std::map<std::string, FormPart, std::less<>> getFormData(const Request& request);

// Puts a received file in the place of `to` (replacing a file there) in one step: renamed, or, when it
// lies on another file system, copied beside `to` first. Blocking; throws std::system_error.
void moveReceivedFile(const ReceivedFile& file, const std::filesystem::path& to);

}  // namespace cvm
