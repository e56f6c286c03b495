#pragma once
// The two record types of the account boxes, their store adapters and their JSON forms.
#include <cstdint>
#include <optional>
#include <string>

#include "core/routes/reply.hpp"
#include "projects/record_store.hpp"

namespace cvm {

// A tool user: the password is the lower-case hexadecimal SHA-256 of the password's UTF-8 bytes.
struct UserCredential {
  std::string username;
  std::string password;
  std::string role;
};

// A security profile; password is the stored (encrypted) form. The last five fields are absent in
// records of the earlier five-field layout.
struct SecurityProfile {
  std::string profile;
  std::string hostId;
  std::string userType;
  std::string userName;
  std::string password;
  std::optional<std::string> selectedProtocol;
  std::optional<std::string> httpPortValue;
  std::optional<std::string> httpsPortValue;
  std::optional<std::string> selectedDate;
  std::optional<std::string> selectedTime;
};

struct UserCredentialAdapter {
  static constexpr std::uint8_t kTypeId = 1;
  static void write(const UserCredential& u, records::FieldWriter& w);
  static UserCredential read(records::FieldReader& r);
  static void registerType() { records::registerRecordType<UserCredential>(kTypeId, write, read); }
};

struct SecurityProfileAdapter {
  static constexpr std::uint8_t kTypeId = 0;
  // All ten texts, an absent one as the empty text.
  static void write(const SecurityProfile& p, records::FieldWriter& w);
  // The first five are required; each of the last five is absent when the value has ended.
  static SecurityProfile read(records::FieldReader& r);
  static void registerType() { records::registerRecordType<SecurityProfile>(kTypeId, write, read); }
};

// {"username", "password", "role"}.
Json toolUserModelToJson(const UserCredential& u);
// Requires "username" and "password" as texts; "role" is a text or null (null reads as empty).
UserCredential toolUserModelFromJson(const Json& j);

// The ten keys in order, null for an absent field; password as given.
Json securityProfileModelToJson(const SecurityProfile& p);
// Requires "profile", "userName" and "password" as texts; the others are texts or null.
SecurityProfile securityProfileModelFromJson(const Json& j);

}  // namespace cvm
