#pragma once
// What a route handler sees of an HTTP request. Free of Beast on purpose: controllers include this.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/headers.hpp"

namespace cvm {

// A required query parameter was absent. Escapes the handler, so the server answers the plain-text
// 500 "Internal Server Error".
struct MissingParameter : std::runtime_error {
  explicit MissingParameter(const std::string& name) : std::runtime_error("Missing required parameter: " + name) {}
};

// How a route answers a required parameter that is absent or unusable: with the plain-text 500 of a
// failed handler, or with 500 {"status": false, "error": "Invalid parameter"}.
enum class MissingAnswer { internalServerError, invalidParameter };

// A parameter that the route answers "Invalid parameter" for; the route table gives that reply.
struct InvalidParameter : std::runtime_error {
  explicit InvalidParameter(const std::string& name) : std::runtime_error("Invalid parameter: " + name) {}
};

// Throws MissingParameter or InvalidParameter, as the answer says.
[[noreturn]] void rejectParameter(MissingAnswer answer, std::string_view name);

// The request cannot be read (for example a query with broken percent-encoding): answered with 400.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Query pairs split at "&", key and value split at the first "=", both percent-decoded with "+" read
// as a blank. A repeated key keeps its last value; "k" gives k with the empty value; "=v" is ignored.
// Throws BadRequest on a broken percent escape.
std::map<std::string, std::string, std::less<>> parseQuery(std::string_view query);
std::string percentDecode(std::string_view text, bool plusAsSpace);

// What a route takes of a request body, declared where the route is registered. The server asks before
// it reads a byte of the body: a body longer than `limit` is refused with 413 unread, and the file parts
// of a streamed form go to temporary files as they arrive, so that an upload is never whole in memory.
struct Reply;
struct Request;
struct BodyRule {
  static constexpr std::size_t kSmall = std::size_t(1) << 20;  // query routes and small JSON texts
  std::size_t limit = kSmall;
  bool streamedForm = false;
  // Asked once the head has arrived and before a byte of the body is read: a reply answers the
  // request at once, with its body unread (the connection then closes). For what the query and the
  // headers alone decide, so that a client is not made to send hundreds of megabytes to learn it.
  std::optional<Reply> (*checkHead)(const Request&) = nullptr;
  // The route's form of a refusal that the server gives for it while taking the body (no room on
  // disk, an upload file that cannot be written). Without one: {"status": false, "error": text}.
  Reply (*refusal)(unsigned status, std::string text) = nullptr;

  // A multipart upload of files up to `limit` bytes, received into temporary files.
  static constexpr BodyRule upload(std::size_t limit, std::optional<Reply> (*checkHead)(const Request&) = nullptr,
                                   Reply (*refusal)(unsigned, std::string) = nullptr) {
    return {limit, true, checkHead, refusal};
  }
};

// A multipart form received while its body arrived (core/server/multipart.hpp).
struct ReceivedForm;

struct Request {
  std::string method;  // as received, upper-cased by the server
  std::string target;  // the raw request target
  std::string path;    // without the leading "/" and without the query, not decoded
  std::string query;   // the raw query text after "?", empty when none
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;  // empty for a streamed form
  // The form of a route whose BodyRule streams it; getFormData() reads it.
  std::shared_ptr<const ReceivedForm> form;
  // While the handler runs: whether the client has closed its connection (a handler of a long job may
  // stop early). Empty for requests that no connection brought.
  std::function<bool()> clientGone;

  // Query parameters, parsed on first use.
  std::optional<std::string> param(std::string_view name) const;
  std::string require(std::string_view name) const;  // throws MissingParameter
  std::string require(std::string_view name, MissingAnswer answer) const;
  const std::map<std::string, std::string, std::less<>>& params() const;

  // Builds path and query from target.
  void setTarget(std::string t);

 private:
  mutable std::optional<std::map<std::string, std::string, std::less<>>> params_;
};

}  // namespace cvm
