// The feedback mail: two mails through the configured SMTP relay, over implicit TLS (libcurl).
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "util/console.hpp"
#include "core/settings/preference_helper.hpp"
#include "projects/account_crypto.hpp"
#include "projects/user_feedback.hpp"
#include "util/base64.hpp"

namespace cvm {
namespace {

// Limits connecting and, separately, each wait for a relay response, so a whole mail may take
// longer than this.
constexpr long kTimeLimitSeconds = 60;

// An unset and an empty setting count alike. The message names the key, and sendFeedback returns
// it in its reply, so it must not hold a setting's value.
std::string requiredSetting(const char* key) {
  auto v = PreferenceHelper::read(key);
  if (!v || v->empty()) throw std::runtime_error(std::string("Feedback mail is not configured: the setting \"") + key + "\" is not set");
  return *v;
}

// A host name or an IP address literal: nothing that could change the relay's URL.
bool isValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // The colon is let through for IPv6 literals, which sendMail puts in brackets; "/", "@" and "?"
  // are refused.
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return false;
  return true;
}

// Every line break ("\r\n", "\r" or "\n") as CRLF.
std::string crlfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Skips the second half of a pair, so "a\r\nb" gets one break and not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The English names come from tables because strftime's follow the locale. Time 0 gives "Thu, 01
// Jan 1970 00:00:00 +0000"; the fixed offset is right only because the fields are in UTC.
std::string rfc5322Date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Sixteen random bytes become 32 hexadecimal digits, followed by the sender's "@" and domain. The
// sender must contain an "@", or substr throws; sendMail checks the address first.
std::string newMessageId(const std::string& sender) {
  std::string id;
  for (unsigned char c : account_crypto::randomBytes(16)) id += fmt::format("{:02x}", c);
  return "<" + id + sender.substr(sender.find('@')) + ">";
}

// The relay's certificate is checked against the same trust as every other validated connection of
// the program (OpenSSL's default paths, SSL_CERT_FILE and SSL_CERT_DIR included).
CURLcode useDefaultTrust(CURL*, void* sslContext, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslContext));
  return CURLE_OK;
}

// The part of the message not yet handed to libcurl. It is only a view, so the payload string must
// outlive the transfer.
struct Upload {
  std::string_view rest;
};

// libcurl calls this until it returns 0, which ends the message. With a 16384-byte buffer, 40000
// bytes go out as 16384, 16384 and 7232, then 0.
size_t readPayload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, up->rest.size());
  std::memcpy(buffer, up->rest.data(), n);
  up->rest.remove_prefix(n);
  return n;
}

Reply internalReply(bool sent, const std::string& error) {
  return sent ? Reply::json({{"status", "sent"}}, 200) : Reply::json({{"error", error}}, 500);
}

// Runs the blocking sendMail away from the coroutine and turns its outcome into a reply. The label
// is kept as a bare pointer across the wait, so callers pass string literals.
Task<Reply> send(SmtpServer server, MailMessage mail, const char* which) {
  auto job = [server = std::move(server), mail = std::move(mail)] { sendMail(server, mail); };
  std::string error;
  try {
    co_await runBlocking(std::move(job));
  } catch (const std::exception& e) {
    // Kept for the reply instead of thrown on: an exception leaving one operand of the && in
    // sendFeedback would cancel the other mail.
    error = e.what();
  }
  if (!error.empty()) console::error("Sending the {} failed: {}", which, error);
  co_return internalReply(error.empty(), error);
}

}  // namespace

// Accepts a narrow form of address: one "@", a plain local part and a dotted domain. Quoted local
// parts, blanks, angle brackets and line breaks are refused, which matters because addresses are
// put unescaped into header lines and SMTP commands.
bool isValidMailAddress(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || address.size() > 254 || address.find('@', at + 1) != std::string_view::npos)
    return false;
  const std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
  static constexpr std::string_view kLocalSpecials = "!#$%&'*+/=?^_`{|}~.-";
  for (char c : local)
    if (!std::isalnum(static_cast<unsigned char>(c)) && kLocalSpecials.find(c) == std::string_view::npos) return false;
  // front() and back() need a non-empty local part, which the check for an "@" at position 0 has
  // ensured.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  if (domain.empty() || domain.find('.') == std::string_view::npos) return false;
  std::size_t label = 0;
  // Runs one step past the last character so that the final label is closed by the same branch as
  // the others.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      // label is the length of the label just ended, so i - label is its first character. In
      // "x-.yz" the dot at i = 2 finds label = 2 and "-" at index 1, and the domain is refused.
      // Testing for 0 first also keeps i - 1 from wrapping on a leading dot.
      if (label == 0 || domain[i - 1] == '-' || domain[i - label] == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(domain[i])) || domain[i] == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return true;
}

// This mail goes from the mailbox to itself. receiverEmail is the user's address and appears only
// in the body, so it is not checked as a recipient here.
MailMessage feedbackMail(const SmtpServer& server, const std::string& receiverEmail, const std::string& feedBack,
                         const std::string& rating) {
  return {"Feedback from Customer", server.mailbox, server.mailbox,
          "User Feedback Submission - CORVANE Camera Manager",
          "Dear Team,\n\nWe\u2019ve received a new user feedback submission regarding their experience with CORVANE "
          "Camera Manager. Please find the details below:\n\nFeedback Summary\nUser Email: " +
              receiverEmail + "\nRating: " + rating + "\u2B50 \nComments:\n" + feedBack +
              "\n\nKindly review and address the feedback as needed.\n"};
}

// Here the user's address is the recipient, so sendMail refuses the mail when that address is
// malformed, even if the feedback mail goes out.
MailMessage acknowledgementMail(const SmtpServer& server, const std::string& receiverEmail,
                                const std::string& feedBack) {
  return {"Corvane Camera Manager Feedback", server.mailbox, receiverEmail,
          "Thank You For Your Feedback On Corvane Camera Manager",
          "Hi,\n\nThank you for taking the time to share your feedback with us.\nWe\u2019ve received your message:\n" +
              feedBack +
              "\n\nYour input is truly appreciated\u2014it helps us enhance our products and continue delivering a "
              "better experience.\nThanks again for supporting our growth!\n\nBest regards,\nThe Corvane Support "
              "Team\n\nFor any additional communication, please contact us at: " +
              server.mailbox + "\n"};
}

// Header values are inserted as given, without escaping or encoding. The sender name and subject
// must therefore stay plain ASCII without quotes or line breaks, as the two builders above supply
// them.
std::string mimeMessage(const MailMessage& mail, const std::string& date, const std::string& messageId) {
  std::string out;
  out += "Date: " + date + "\r\n";
  out += "From: \"" + mail.senderName + "\" <" + mail.senderAddress + ">\r\n";
  out += "To: <" + mail.recipient + ">\r\n";
  out += "Message-ID: " + messageId + "\r\n";
  out += "Subject: " + mail.subject + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  // Line ends are made CRLF before encoding, since base64 hides them from any later conversion.
  // The encoding also carries the non-ASCII characters and keeps user text from being read as
  // headers.
  const std::string encoded = base64Encode(crlfLines(mail.body));
  // MIME allows at most 76 characters in an encoded line. The last append takes what is left: 100
  // characters give lines of 76 and 24.
  for (std::size_t i = 0; i < encoded.size(); i += 76) out.append(encoded, i, 76).append("\r\n");
  return out;
}

// Blocks until the relay has accepted the mail or the attempt has failed, and throws on any
// failure. The checks come first because these values go into the headers, the envelope and the
// URL.
void sendMail(const SmtpServer& server, const MailMessage& mail) {
  if (!isValidMailAddress(mail.senderAddress)) throw std::runtime_error("Invalid sender address");
  if (!isValidMailAddress(mail.recipient)) throw std::runtime_error("Invalid recipient address");
  if (!isValidHost(server.host)) throw std::runtime_error("Invalid relay host");
  static std::once_flag curlReady;
  // Both mails of one feedback may arrive here at once; call_once makes the later one wait until
  // libcurl's global set-up is complete.
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string payload = mimeMessage(mail, rfc5322Date(std::chrono::system_clock::now()),
                                          newMessageId(mail.senderAddress));
  // A colon can only mean an IPv6 literal here; without brackets its colons could not be told from
  // the one before the port.
  const std::string host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
  const std::string url = "smtps://" + host + ":" + std::to_string(server.port);
  const std::string from = "<" + mail.senderAddress + ">";
  const std::string to = "<" + mail.recipient + ">";

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("Could not start the mail client");
  // libcurl does not copy the recipient list, so it must stay alive until the transfer is over;
  // the smart pointers also release it and the handle on every throw.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(curl_slist_append(nullptr, to.c_str()),
                                                                   curl_slist_free_all);
  Upload upload{payload};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtps");
  // Keeps libcurl from using signals, which are unsuitable in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERNAME, server.userName.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, server.password.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name this host; the peer check alone would accept a
  // valid certificate issued for another one.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useDefaultTrust);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeLimitSeconds);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kTimeLimitSeconds);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readPayload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  // Upload mode makes libcurl send a message and take its content from readPayload.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode rc = curl_easy_perform(c);
  // libcurl may fail without writing a detailed text; the zeroed buffer is then still empty and
  // the general text for the code is used.
  if (rc != CURLE_OK) throw std::runtime_error(*errorText ? errorText : curl_easy_strerror(rc));
}

// Settings are checked in this order, so the first one missing is the one reported.
SmtpServer UserFeedBack::smtpServer() {
  SmtpServer s;
  s.mailbox = requiredSetting("feedbackMailbox");
  s.host = requiredSetting("feedbackRelayHost");
  s.userName = requiredSetting("feedbackRelayUserName");
  s.password = requiredSetting("feedbackRelayPassword");
  // The port is optional: unset or empty leaves the default of SmtpServer.
  if (auto port = PreferenceHelper::read("feedbackRelayPort"); port && !port->empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // Comparing end refuses trailing text such as "465x"; a sign or a number too large for
    // unsigned shows up in ec, and 65536 fails the range check.
    if (ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535)
      throw std::runtime_error("Feedback mail is not configured: the setting \"feedbackRelayPort\" is not a port");
    s.port = static_cast<unsigned short>(value);
  }
  return s;
}

// Parameters are values because the body starts only when the task is awaited, by which time a
// caller's temporaries could be gone.
Task<Reply> UserFeedBack::sendToHzv(SmtpServer server, std::string receiverEmail, std::string feedBack,
                                    std::string rating) {
  MailMessage mail = feedbackMail(server, receiverEmail, feedBack, rating);
  co_return co_await send(std::move(server), std::move(mail), "feedback mail");
}

Task<Reply> UserFeedBack::sendToCustomer(SmtpServer server, std::string receiverEmail, std::string feedBack) {
  MailMessage mail = acknowledgementMail(server, receiverEmail, feedBack);
  co_return co_await send(std::move(server), std::move(mail), "feedback acknowledgement");
}

Task<Reply> UserFeedBack::sendFeedback(std::string receiverEmail, std::string feedBack, std::string rating) {
  using namespace boost::asio::experimental::awaitable_operators;
  SmtpServer server;
  try {
    server = smtpServer();
  } catch (const std::exception& e) {
    // Incomplete settings end the request before either mail is started.
    co_return Reply::json({{"error", e.what()}}, 500);
  }
  auto toHzv = sendToHzv(server, receiverEmail, feedBack, rating);
  auto toCustomer = sendToCustomer(server, receiverEmail, feedBack);
  // Neither task has started yet. Awaiting the combination runs both at once and resumes when both
  // have replied, a failed send being a reply with status 500.
  auto both = std::move(toHzv) && std::move(toCustomer);
  auto [hzv, customer] = co_await std::move(both);
  if (hzv.status == 200 && customer.status == 200) co_return Reply::json({{"status", "both_sent"}});
  // One mail may have gone out although the answer is 500, for example with hzvStatus 200 and
  // customerStatus 500; submitting again would then send the first one twice.
  co_return Reply::json({{"hzvStatus", hzv.status}, {"customerStatus", customer.status}}, 500);
}

}  // namespace cvm
