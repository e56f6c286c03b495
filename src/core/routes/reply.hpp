#pragma once
// What a route handler answers.
#include <memory>
#include <string>

#include "util/headers.hpp"
#include "util/json.hpp"

namespace cvm {

inline constexpr const char* kContentTypeJson = "application/json";
inline constexpr const char* kContentTypeText = "text/plain; charset=utf-8";

struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this shared, unchanging buffer instead (files served from memory).
  std::shared_ptr<const std::string> sharedBody;

  // Serialises the JSON value (member order kept) with Content-Type "application/json".
  static Reply json(const Json& value, unsigned status = 200);
  static Reply text(unsigned status, std::string body, std::string contentType = kContentTypeText);
  // A body with a given Content-Type.
  static Reply bytes(unsigned status, std::string body, std::string contentType);
};

// 500 {"status": false, "error": "Invalid parameter"}
Reply invalidParameterReply();

}  // namespace cvm
