/*
 * Parses multipart/form-data with a state machine that takes the body in pieces, and puts received
 * files in their final place. Each feed appends to the held bytes, consumes from the front what
 * can be decided and keeps the rest for the next call; finish then tells from the state whether
 * the body was complete. Parts leave through Events as begin, data and end, which parseMultipart
 * gathers in memory unless the request already carries a streamed form. Moving a file syncs its
 * content before the rename and the folder after it.
 */
#include "core/server/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "util/runtime.hpp"

namespace cvm {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Through unsigned char, since std::tolower is undefined for the negative values a plain char
  // can have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits `type; a=b; c="d;e"` into the type and its parameters (names lower-cased, quotes removed).
std::pair<std::string, std::map<std::string, std::string>> parseHeaderValue(std::string_view value) {
  std::map<std::string, std::string> params;
  auto semi = value.find(';');
  std::string type = lower(trim(value.substr(0, semi)));
  std::size_t i = semi == std::string_view::npos ? value.size() : semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    std::size_t eq = value.find('=', i);
    // No '=' is left, so a trailing bare word is dropped without an error.
    if (eq == std::string_view::npos) break;
    std::string name = lower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        // A backslash takes the next character literally: "a\"b" in quotes yields a"b, and the
        // escaped quote does not end the value.
        if (c == '\\' && i < value.size()) {
          v += value[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v += c;
        }
      }
      if (!closed) throw MultipartError("Unterminated quoted parameter");
      while (i < value.size() && value[i] != ';') ++i;
    } else {
      std::size_t end = value.find(';', i);
      if (end == std::string_view::npos) end = value.size();
      v = std::string(trim(value.substr(i, end - i)));
      i = end;
    }
    // A repeated parameter keeps its last value.
    params[name] = std::move(v);
  }
  return {type, params};
}

}  // namespace

std::string multipartBoundary(std::string_view contentType) {
  auto [type, params] = parseHeaderValue(contentType);
  if (type != "multipart/form-data") throw MultipartError("Not multipart/form-data");
  auto it = params.find("boundary");
  // The bound also limits what the reader withholds: 200 characters make a separator of 204 bytes,
  // of which at most 203 wait between feeds.
  if (it == params.end() || it->second.empty() || it->second.size() > 200)
    throw MultipartError("Missing multipart boundary");
  return it->second;
}

ReceivedFile::~ReceivedFile() {
  // Gone already when a handler moved it away. Removing hundreds of megabytes takes the file system a
  // while: never on the loop.
  auto remove = [p = std::move(path)] {
    // With an error code, a missing file or a failed removal cannot throw out of the destructor or
    // a pool thread.
    std::error_code ec;
    std::filesystem::remove(p, ec);
  };
  // The posted job owns its copy of the path, so it may run after this object is gone. On another
  // thread the file is removed before the destructor returns.
  if (loop().get_executor().running_in_this_thread()) asio::post(blockingPool(), std::move(remove));
  else remove();
}

// Keeps only a reference to events, which must outlive the reader. The initialisers rely on
// delimiter_ being declared before separator_.
MultipartReader::MultipartReader(std::string_view contentType, Events& events)
    : events_(events), delimiter_("--" + multipartBoundary(contentType)), separator_("\r\n" + delimiter_) {}

void MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::epilogue) return;
  held_.append(bytes);
  // A view into held_, which must not change while step runs.
  std::string_view input = held_;
  step(input);
  // step only shortens the view from the front, so the difference in size is what it consumed. If
  // it throws, bytes already handed on are still held, so feeding again would repeat them.
  held_.erase(0, held_.size() - input.size());
}

// Consumes from the front of `input` what can be decided now; leaves what needs more bytes.
void MultipartReader::step(std::string_view& input) {
  for (;;) {
    switch (state_) {
      case State::preamble: {
        // The first delimiter opens the body or follows a preamble that ends in CRLF.
        if (atStart_) {
          // Compares only as much as has arrived: for boundary X, a first piece "-" matches the
          // start of "--X" and waits, while "a" rules out an opening without CRLF.
          const std::size_t n = std::min(input.size(), delimiter_.size());
          if (input.substr(0, n) == std::string_view(delimiter_).substr(0, n)) {
            if (n < delimiter_.size()) return;
            input.remove_prefix(n);
            atStart_ = false;
            state_ = State::afterDelimiter;
            continue;
          }
          atStart_ = false;
        }
        const auto at = input.find(separator_);
        if (at == std::string_view::npos) {
          // Keeps one byte less than a separator, in case the tail is the start of one that the
          // next piece completes.
          if (input.size() >= separator_.size()) input.remove_prefix(input.size() - (separator_.size() - 1));
          return;
        }
        input.remove_prefix(at + separator_.size());
        state_ = State::afterDelimiter;
        continue;
      }
      case State::afterDelimiter:
        if (input.empty()) return;
        if (input[0] == '-') {
          // A single dash may be half of the closing "--", so it waits for the next byte.
          if (input.size() < 2) return;
          if (input[1] == '-') {  // the closing delimiter; the epilogue is ignored
            state_ = State::epilogue;
            input = {};
            return;
          }
        }
        state_ = State::padding;
        continue;
      case State::padding:
        while (!input.empty() && (input[0] == ' ' || input[0] == '\t')) input.remove_prefix(1);
        // A lone CR may be the first half of the line end, so it is not yet an error.
        if (input.empty() || (input.size() == 1 && input[0] == '\r')) return;
        if (!input.starts_with("\r\n")) throw MultipartError("Broken multipart delimiter line");
        input.remove_prefix(2);
        state_ = State::head;
        headScanned_ = 0;
        continue;
      case State::head: {
        if (input.size() < 2) return;
        // An empty head names no field, so beginPart throws here.
        if (headScanned_ == 0 && input.starts_with("\r\n")) {  // a part without headers
          beginPart({});
          input.remove_prefix(2);
          state_ = State::data;
          continue;
        }
        // Goes back three bytes because the blank line may straddle two pieces: after 100 scanned
        // bytes the search resumes at 97, which still finds a terminator whose last byte is new.
        const auto at = input.find("\r\n\r\n", headScanned_ > 3 ? headScanned_ - 3 : 0);
        // A terminator found past the limit means the input is longer than the limit too, so that
        // case throws instead of waiting.
        if (at == std::string_view::npos || at > kMaxHeadBytes) {
          if (input.size() > kMaxHeadBytes) throw MultipartError("Part headers too long");
          headScanned_ = input.size();
          return;
        }
        beginPart(input.substr(0, at));
        input.remove_prefix(at + 4);
        state_ = State::data;
        continue;
      }
      case State::data: {
        const auto at = input.find(separator_);
        if (at == std::string_view::npos) {
          // What cannot be the start of the next delimiter goes on at once.
          if (input.size() >= separator_.size()) {
            // For boundary X the separator has 5 bytes: of 12 bytes without a match, 8 go on and 4
            // stay.
            const std::size_t n = input.size() - (separator_.size() - 1);
            events_.data(input.substr(0, n));
            input.remove_prefix(n);
          }
          return;
        }
        // The CRLF before the delimiter belongs to the separator, not to the part. An empty part
        // has at == 0 and gets begin and end without data.
        if (at > 0) events_.data(input.substr(0, at));
        events_.end();
        input.remove_prefix(at + separator_.size());
        state_ = State::afterDelimiter;
        continue;
      }
      case State::epilogue:
        input = {};
        return;
    }
  }
}

void MultipartReader::beginPart(std::string_view head) {
  FormPart part;
  bool disposition = false;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    // On the last line eol is npos, and substr then takes all that remains.
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) throw MultipartError("Broken part header");
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (iequals(name, "Content-Disposition")) {
      auto [type, params] = parseHeaderValue(value);
      if (type != "form-data" || !params.contains("name")) throw MultipartError("Part without a form field name");
      part.name = params["name"];
      // An empty filename="" still sets the optional, which keeps it distinct from an absent one.
      if (auto f = params.find("filename"); f != params.end()) part.filename = f->second;
      disposition = true;
    } else if (iequals(name, "Content-Type")) {
      part.contentType = value;
    }
    // Moves both strings away, so it has to come after their last use.
    part.headers.add(std::move(name), std::move(value));
  }
  if (!disposition) throw MultipartError("Part without Content-Disposition");
  events_.begin(std::move(part));
}

// Only the epilogue state proves that the closing delimiter came. An empty body is still in the
// preamble and fails as one without a delimiter.
void MultipartReader::finish() {
  switch (state_) {
    case State::epilogue:
      return;
    case State::preamble:
      throw MultipartError("No multipart delimiter");
    case State::afterDelimiter:
    case State::padding:
      throw MultipartError("Broken multipart delimiter line");
    case State::head:
      throw MultipartError("Unterminated part headers");
    case State::data:
      throw MultipartError("Unterminated multipart body");
  }
}

std::vector<FormPart> parseMultipart(std::string_view contentType, std::string_view body) {
  struct Collect final : MultipartReader::Events {
    std::vector<FormPart> parts;
    void begin(FormPart head) override { parts.push_back(std::move(head)); }
    // back() is valid because the reader calls begin before any data.
    void data(std::string_view bytes) override { parts.back().data.append(bytes); }
    void end() override {}
  } collect;
  MultipartReader reader(contentType, collect);
  reader.feed(body);
  reader.finish();
  // The explicit move is needed: a member of a local object is not moved from implicitly on
  // return.
  return std::move(collect.parts);
}

std::vector<FormPart> parseMultipart(const Request& request) {
  if (request.form) {
    if (request.form->error) throw MultipartError(*request.form->error);
    // Copies the parts, but their file pointers are shared, so a temporary file lasts until the
    // form and the copies are gone.
    return request.form->parts;
  }
  auto type = request.headers.get("Content-Type");
  if (!type) throw MultipartError("Not multipart/form-data");
  return parseMultipart(*type, request.body);
}

std::map<std::string, FormPart, std::less<>> getFormData(const Request& request) {
  std::map<std::string, FormPart, std::less<>> out;
  for (auto& p : parseMultipart(request)) {
    // The key is a copy, so the stored part keeps its own name.
    std::string name = p.name;
    out.insert_or_assign(std::move(name), std::move(p));
  }
  return out;
}

namespace {

// Makes what was written to the file, or to the folder's entries, durable; throws std::system_error.
void syncPath(const std::filesystem::path& path, int flags, const std::filesystem::path& target) {
  // A read-only descriptor is enough for fsync, and O_DIRECTORY in flags makes the open fail on
  // anything but a folder.
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!synced) throw std::system_error(error, std::generic_category(), "Cannot put the upload at " + target.string());
}

}  // namespace

void moveReceivedFile(const ReceivedFile& file, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  // On disk before it takes the place of the last image: a crash must not leave a short one there.
  syncPath(file.path, 0, to);
  std::error_code ec;
  fs::rename(file.path, to, ec);
  if (!ec) {
    // The rename changes the folder's entries, which need their own sync. If this throws, the file
    // is already at its new place.
    syncPath(to.parent_path(), O_DIRECTORY, to);
    return;
  }
  // Only a rename across file systems is answered with a copy; other errors are reported as they
  // are.
  if (ec != std::errc::cross_device_link) throw std::system_error(ec, "Cannot put the upload at " + to.string());
  std::string hidden = ".";  // appended, not "." + name: GCC 12 misreads that insert at -O2 as an overflow
  hidden += to.filename().string();
  hidden += ".part-XXXXXX";
  // For /a/b.img this gives /a/.b.img.part-XXXXXX. Being in the same folder keeps the final rename
  // within one file system.
  std::string beside = (to.parent_path() / hidden).string();
  // Replaces the X's in beside with a unique suffix and creates the file, so the name is taken
  // from here on.
  const int fd = ::mkostemp(beside.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot put the upload at " + to.string());
  ::close(fd);
  try {
    // Overwriting must be allowed, because mkostemp has already created the empty file.
    fs::copy_file(file.path, beside, fs::copy_options::overwrite_existing);
    syncPath(beside, 0, to);
    fs::rename(beside, to);
  } catch (...) {
    // The error code form cannot throw, so the exception that is passed on is the one that stopped
    // the copy.
    fs::remove(beside, ec);
    throw;
  }
  syncPath(to.parent_path(), O_DIRECTORY, to);
}

}  // namespace cvm
