#pragma once
// The feedback mail (two mails through an SMTP relay over implicit TLS) and the application's
// update check (a signed version manifest on the maker's download server).
#include <optional>
#include <string>

#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

// The relay's connection settings. None of the texts has a built-in value: the installation sets
// "feedbackMailbox", "feedbackRelayHost", "feedbackRelayUserName", "feedbackRelayPassword";
// "feedbackRelayPort" defaults to 465.
struct SmtpServer {
  std::string mailbox;
  std::string host;
  unsigned short port = 465;
  std::string userName;
  std::string password;
};

struct MailMessage {
  std::string senderName;
  std::string senderAddress;
  std::string recipient;
  std::string subject;
  std::string body;  // UTF-8, lines broken by "\n"
};

// The application's version manifest.
struct VersionUpdateManifest {
  std::string version;
  std::string download_url;
  std::string cloud_release_date;

  // Throws std::invalid_argument when the text is no JSON object or a key is missing or no text.
  static VersionUpdateManifest fromJson(const std::string& text);
  // Compares the numeric parts one by one (a missing part counts as 0): "1.10.0" is newer than "1.9.0".
  bool isNewerThan(const std::string& appVersion) const;
};

class UserFeedBack {
 public:
  static constexpr const char* kDownloadServerSetting = "downloadServer";
  static constexpr const char* kManifestPath = "/Corvane/CORVANE_Camera_Manager/manifest/manifest.json";
  static constexpr const char* kSignaturePath = "/Corvane/CORVANE_Camera_Manager/manifest/manifestExternal.sig";

  // Both mails at once; 200 {"status": "both_sent"} or 500 {"hzvStatus", "customerStatus"}, or
  // 500 {"error"} when the relay is not configured.
  static Task<Reply> sendFeedback(std::string receiverEmail, std::string feedBack, std::string rating);
  // Internal replies: 200 {"status": "sent"} or 500 {"error": ...}.
  static Task<Reply> sendToHzv(SmtpServer server, std::string receiverEmail, std::string feedBack, std::string rating);
  static Task<Reply> sendToCustomer(SmtpServer server, std::string receiverEmail, std::string feedBack);
  // Throws std::runtime_error naming the first setting that is missing or unusable.
  static SmtpServer smtpServer();

  static Task<Reply> checkForVersionUpdate(std::string appVersion);
};

// The two mails.
MailMessage feedbackMail(const SmtpServer& server, const std::string& receiverEmail, const std::string& feedBack,
                         const std::string& rating);
MailMessage acknowledgementMail(const SmtpServer& server, const std::string& receiverEmail,
                                const std::string& feedBack);

// A plain address "local@domain" of printable ASCII without blanks, quotes, brackets or controls.
bool isValidMailAddress(std::string_view address);

// The message as sent: headers, an empty line, the body in Base64 (so that no text of the request
// can act as a header or end the mail), every line ended by CRLF.
std::string mimeMessage(const MailMessage& mail, const std::string& date, const std::string& messageId);

// Sends one mail over its own connection (blocking; run it on the blocking pool). Throws
// std::runtime_error on any failure.
void sendMail(const SmtpServer& server, const MailMessage& mail);

}  // namespace cvm
