#pragma once
// What a route handler answers.
#include <nlohmann/json.hpp>
#include <memory>
#include <string>

#include "core/routes/request.hpp"

namespace cvm {

using Json = nlohmann::ordered_json;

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

// Text of JSON as replies write it: UTF-8 kept, invalid UTF-8 replaced rather than thrown.
std::string dumpJson(const Json& value);

}  // namespace cvm
