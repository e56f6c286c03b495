#include "util/base64.hpp"
#include "projects/fake_smtp_relay.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <istream>

#include "projects/account_crypto.hpp"
#include "projects/network_fixture.hpp"

namespace cvm::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FakeSmtpRelay::Impl {
  std::string user, password;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::vector<std::thread> sessions;
  mutable std::mutex mu;
  std::vector<ReceivedMail> mails;

  void serve(tcp::socket socket) {
    try {
      asio::ssl::stream<tcp::socket> s(std::move(socket), tls);
      s.handshake(asio::ssl::stream_base::server);
      asio::streambuf buf;
      auto send = [&](const std::string& line) { asio::write(s, asio::buffer(line)); };
      auto readUntil = [&](const std::string& end) {
        asio::read_until(s, buf, end);
        std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        const auto at = all.find(end) + end.size();
        buf.consume(at);
        return all.substr(0, at - end.size());
      };
      send("220 relay.test ESMTP\r\n");
      ReceivedMail mail;
      bool authenticated = false;
      for (;;) {
        std::string line = readUntil("\r\n");
        std::string verb = line.substr(0, line.find(' '));
        if (verb == "EHLO" || verb == "HELO") {
          send("250-relay.test\r\n250 AUTH PLAIN\r\n");
        } else if (verb == "AUTH") {
          std::string response = line.size() > 11 ? line.substr(11) : (send("334 \r\n"), readUntil("\r\n"));
          authenticated = base64Decode(response) == std::string(1, '\0') + user + '\0' + password;
          send(authenticated ? "235 2.7.0 Authentication successful\r\n" : "535 5.7.8 Authentication failed\r\n");
        } else if (!authenticated && verb != "QUIT") {
          send("530 5.7.0 Authentication required\r\n");
        } else if (line.starts_with("MAIL FROM:")) {
          mail = ReceivedMail{line.substr(10), {}, ""};
          send("250 OK\r\n");
        } else if (line.starts_with("RCPT TO:")) {
          mail.recipients.push_back(line.substr(8));
          send("250 OK\r\n");
        } else if (verb == "DATA") {
          send("354 End data with <CR><LF>.<CR><LF>\r\n");
          mail.data = readUntil("\r\n.\r\n") + "\r\n";
          {
            std::lock_guard lock(mu);
            mails.push_back(mail);
          }
          send("250 OK queued\r\n");
        } else if (verb == "QUIT") {
          send("221 Bye\r\n");
          return;
        } else {
          send("502 Command not implemented\r\n");
        }
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }
};

FakeSmtpRelay::FakeSmtpRelay(std::string user, std::string password) : impl_(std::make_unique<Impl>()) {
  const TestTls& t = testTls();
  impl_->user = std::move(user);
  impl_->password = std::move(password);
  impl_->tls.use_certificate_chain(asio::buffer(t.certificateChainPem));
  impl_->tls.use_private_key(asio::buffer(t.privateKeyPem), asio::ssl::context::pem);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([impl = impl_.get()] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      if (ec) return;
      impl->sessions.emplace_back([impl, s = std::move(socket)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

FakeSmtpRelay::~FakeSmtpRelay() {
  // Shutting the listening socket down ends the blocking accept of the other thread (EINVAL); the
  // acceptor object itself is touched only once that thread has ended.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptThread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& t : impl_->sessions) t.join();
}

std::vector<ReceivedMail> FakeSmtpRelay::mails() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mails;
}

}  // namespace cvm::test
