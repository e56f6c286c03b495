#pragma once
// An SMTP relay with implicit TLS on 127.0.0.1: AUTH PLAIN against one login, records each mail.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvm::test {

struct ReceivedMail {
  std::string from;  // as in MAIL FROM:
  std::vector<std::string> recipients;
  std::string data;  // the message as transmitted, up to (without) the ending ".\r\n"
};

class FakeSmtpRelay {
 public:
  FakeSmtpRelay(std::string user, std::string password);
  ~FakeSmtpRelay();
  unsigned short port() const { return port_; }
  std::vector<ReceivedMail> mails() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

}  // namespace cvm::test
