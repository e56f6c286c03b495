/*
 * Carries the mail settings as text values, each passed to required() in fields(), flags and port
 * included.
 */
#pragma once
#include <string>

#include "bulk/model/template_values.hpp"

namespace cvm {

// The e-mail target, under the camera's own setting names; every value goes to the camera unchanged.
struct SmtpModel {
  std::string smtpAuthEnabled;
  std::string smtpEnabled;
  std::string smtpPassword;
  std::string smtpRecipient;
  std::string smtpSender;
  std::string smtpServer;
  std::string smtpServerPort;
  std::string smtpUserName;

  // The dot is part of the key: the JSON has a flat member "Smtp.Server", not an object "Smtp"
  // with a member "Server". Member names differ from the keys, so each pair has to be kept in
  // step.
  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("Smtp.AuthEnabled", r.smtpAuthEnabled);
    v.required("Smtp.Enabled", r.smtpEnabled);
    v.required("Smtp.Password", r.smtpPassword);
    v.required("Smtp.Recipient", r.smtpRecipient);
    v.required("Smtp.Sender", r.smtpSender);
    v.required("Smtp.Server", r.smtpServer);
    v.required("Smtp.ServerPort", r.smtpServerPort);
    v.required("Smtp.UserName", r.smtpUserName);
  }
  static SmtpModel fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const SmtpModel&) const = default;
};

}  // namespace cvm
