#pragma once
// Blocking loopback clients for tests: send bytes as they are, read what comes back.
#include <chrono>
#include <map>
#include <vector>
#include <string>

namespace cvm::test {

// Sends the bytes to host:port and reads until the peer closes or the time runs out.
std::string rawExchange(const std::string& host, unsigned short port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// Parses one HTTP/1.1 reply (Content-Length or close-delimited or chunked body).
RawReply parseReply(const std::string& text);

// GET (or another method) with "Connection: close" and the given extra header lines.
RawReply request(unsigned short port, const std::string& method, const std::string& target,
                 const std::string& extraHeaders = "", const std::string& body = "",
                 const std::string& host = "127.0.0.1");

}  // namespace cvm::test

namespace cvm::test {
// Runs a program (argument vector, no shell) and returns its standard output.
std::string runProcessForTest(const std::vector<std::string>& argv);
}  // namespace cvm::test
