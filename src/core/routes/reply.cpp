/*
 * Builds replies with status, Content-Type and body set together; plain text goes through bytes(),
 * while JSON is serialised first.
 */
#include "core/routes/reply.hpp"

namespace cvm {

Reply Reply::json(const Json& value, unsigned status) {
  Reply r;
  r.status = status;
  r.headers.add("Content-Type", kContentTypeJson);
  r.body = dumpJson(value);
  return r;
}

Reply invalidParameterReply() { return Reply::json(Json{{"status", false}, {"error", "Invalid parameter"}}, 500); }

Reply Reply::text(unsigned status, std::string body, std::string contentType) {
  return bytes(status, std::move(body), std::move(contentType));
}

// Takes both strings by value and moves them on, so a large body handed over with std::move is not
// copied.
Reply Reply::bytes(unsigned status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.headers.add("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

}  // namespace cvm
