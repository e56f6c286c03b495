/*
 * Carries the login, web access and port settings of a template as optional values, with one key
 * list in fields() for both directions of the JSON conversion.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bulk/model/template_values.hpp"

namespace cvm {

// The Security menu and the ports.
struct BulkSecurity {
  std::optional<std::string> profile_name;
  std::optional<std::string> host_id;
  std::optional<std::string> user_type;
  std::optional<std::string> password;
  std::optional<std::string> user_name;
  std::optional<std::string> authentication;
  std::optional<bool> authenticate_video;
  std::optional<std::string> httpMethod;  // "HTTP", "HTTPS" or "Both"
  // Kept as the number that was read; the record itself applies no port range.
  std::optional<std::int64_t> httpPort;
  std::optional<std::int64_t> httpsPort;
  // No value and an empty list are different states: the first is written as null, the second as
  // an empty array.
  std::optional<std::vector<std::string>> managed_feature;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("profile_name", r.profile_name);
    v.optional("host_id", r.host_id);
    v.optional("user_type", r.user_type);
    v.optional("password", r.password);
    v.optional("user_name", r.user_name);
    v.optional("authentication", r.authentication);
    v.optional("authenticate_video", r.authenticate_video);
    v.optional("httpMethod", r.httpMethod);
    v.optional("httpPort", r.httpPort);
    v.optional("httpsPort", r.httpsPort);
    v.optional("managed_feature", r.managed_feature);
  }
  static BulkSecurity fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkSecurity&) const = default;
};

}  // namespace cvm
