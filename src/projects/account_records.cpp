/*
 * Converts user credentials and security profiles between their structs and two outside forms,
 * record fields and JSON objects. The record form goes by position alone, so write() and read() of
 * a type must handle the fields in the same order. The JSON form goes by key, and a missing
 * required text or a value of the wrong type throws std::invalid_argument.
 */
#include "projects/account_records.hpp"

#include <stdexcept>

namespace cvm {
namespace {

// An absent key, null and a non-text value all throw; an empty text is accepted.
std::string requiredText(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw std::invalid_argument(std::string("Missing text \"") + key + "\"");
  return it->get<std::string>();
}

// Absent and null both mean no value, but another type is an error: "httpPortValue": "80" is
// accepted, the number 80 is not.
std::optional<std::string> optionalText(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

// Keeps the key in the object with null as its value, so readers find the same keys each time.
Json orNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void UserCredentialAdapter::write(const UserCredential& u, records::FieldWriter& w) {
  w.text(u.username);
  w.text(u.password);
  w.text(u.role);
}

UserCredential UserCredentialAdapter::read(records::FieldReader& r) {
  UserCredential u;
  u.username = r.text();
  u.password = r.text();
  u.role = r.text();
  return u;
}

void SecurityProfileAdapter::write(const SecurityProfile& p, records::FieldWriter& w) {
  // This order is the record's layout and is repeated in read(); changing it in one place would
  // silently swap texts.
  for (const std::string* t : {&p.profile, &p.hostId, &p.userType, &p.userName, &p.password}) w.text(*t);
  // An absent value still takes up a field, which keeps the record at ten. It is written just like
  // a present empty text, so the record cannot tell the two apart.
  for (const auto* t : {&p.selectedProtocol, &p.httpPortValue, &p.httpsPortValue, &p.selectedDate, &p.selectedTime})
    w.text(t->value_or(""));
}

SecurityProfile SecurityProfileAdapter::read(records::FieldReader& r) {
  SecurityProfile p;
  for (std::string* t : {&p.profile, &p.hostId, &p.userType, &p.userName, &p.password}) *t = r.text();
  for (auto* t : {&p.selectedProtocol, &p.httpPortValue, &p.httpsPortValue, &p.selectedDate, &p.selectedTime})
    *t = r.optionalText();
  return p;
}

Json toolUserModelToJson(const UserCredential& u) {
  return {{"username", u.username}, {"password", u.password}, {"role", u.role}};
}

UserCredential toolUserModelFromJson(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("A tool user is not a JSON object");
  // The values are matched to the members by position. A missing role becomes an empty text.
  return {requiredText(j, "username"), requiredText(j, "password"), optionalText(j, "role").value_or("")};
}

Json securityProfileModelToJson(const SecurityProfile& p) {
  return {{"profile", p.profile},
          {"hostId", p.hostId},
          {"userType", p.userType},
          {"userName", p.userName},
          {"password", p.password},
          {"selectedProtocol", orNull(p.selectedProtocol)},
          {"httpPortValue", orNull(p.httpPortValue)},
          {"httpsPortValue", orNull(p.httpsPortValue)},
          {"selectedDate", orNull(p.selectedDate)},
          {"selectedTime", orNull(p.selectedTime)}};
}

SecurityProfile securityProfileModelFromJson(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("A security profile is not a JSON object");
  SecurityProfile p;
  p.profile = requiredText(j, "profile");
  // These two members are plain texts with no state for "absent", so a missing value becomes
  // empty. The five at the end keep the difference, and securityProfileModelToJson() writes them
  // back as null.
  p.hostId = optionalText(j, "hostId").value_or("");
  p.userType = optionalText(j, "userType").value_or("");
  p.userName = requiredText(j, "userName");
  p.password = requiredText(j, "password");
  p.selectedProtocol = optionalText(j, "selectedProtocol");
  p.httpPortValue = optionalText(j, "httpPortValue");
  p.httpsPortValue = optionalText(j, "httpsPortValue");
  p.selectedDate = optionalText(j, "selectedDate");
  p.selectedTime = optionalText(j, "selectedTime");
  return p;
}

}  // namespace cvm
