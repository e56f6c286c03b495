/*
 * Talks HTTP over a plain blocking socket, so that tests can send exact bytes and see exactly what
 * comes back. request() composes a message, rawExchange() sends it and collects the answer until
 * reading fails or the server closes, and parseReply() splits that text into status, headers and
 * body.
 */
#include "support/raw_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace cvm::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string rawExchange(const std::string& host, unsigned short port, const std::string& bytes,
                        std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address(host), port));
  // Splits the time into the two fields: 2500 ms becomes 2 seconds and 500000 microseconds.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  char buf[65536];
  for (;;) {
    // End of stream and read errors both end the loop, and whatever arrived is returned.
    // Connecting and writing throw instead.
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

RawReply parseReply(const std::string& text) {
  RawReply r;
  auto headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos) throw std::runtime_error("no complete reply: " + text.substr(0, 200));
  std::string head = text.substr(0, headEnd);
  std::string rest = text.substr(headEnd + 4);
  auto lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // Takes the three characters after the first space, so "HTTP/1.1 201 Created" gives 201.
  r.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, which the lookups below rely on. A repeated header keeps its
    // last value.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
    pos = e + 2;
  }
  // Chunked framing is tested first and wins over a Content-Length. With neither, the body is all
  // that came before the close.
  if (r.headers.count("transfer-encoding")) {
    std::size_t p = 0;
    while (p < rest.size()) {
      auto e = rest.find("\r\n", p);
      std::size_t size = std::stoul(rest.substr(p, e - p), nullptr, 16);
      if (size == 0) break;
      r.body += rest.substr(e + 2, size);
      // Steps over the data and its line end. For "5\r\nhello\r\n0\r\n\r\n", e is 1 and p becomes
      // 10, where the closing zero chunk starts.
      p = e + 2 + size + 2;
    }
  } else if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    r.body = rest.substr(0, std::stoul(cl->second));
  } else {
    r.body = rest;
  }
  return r;
}

RawReply request(unsigned short port, const std::string& method, const std::string& target,
                 const std::string& extraHeaders, const std::string& body, const std::string& host) {
  // "Connection: close" makes the server end the stream, which is what lets rawExchange() finish.
  // Each line in extraHeaders must bring its own line end.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parseReply(rawExchange(host, port, req));
}

}  // namespace cvm::test

#include "platform/process.hpp"

namespace cvm::test {
std::string runProcessForTest(const std::vector<std::string>& argv) { return cvm::runProcess(argv).out; }
}  // namespace cvm::test
