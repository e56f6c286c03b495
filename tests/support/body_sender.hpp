#pragma once
// A loopback client that sends a long request body while it reads, as a browser does: for answers
// that a server gives before the body has ended.
#include <cstdint>
#include <functional>
#include <string>

namespace cvm::test {

struct EarlyReply {
  std::string text;                   // everything read until the server closed (or the time ran out)
  std::uint64_t sentBeforeReply = 0;  // body bytes sent when the first byte of the reply arrived
  std::uint64_t sent = 0;             // body bytes sent in all
};

// Sends `head`, then the pieces that `next` gives (until it gives ""), while reading what comes back;
// goes on sending after the reply has begun, until the server stops taking bytes. Over TLS (without
// checking the server's certificate) when `tls`. Gives up after 60 s.
EarlyReply sendWhileReading(unsigned short port, const std::string& head, std::function<std::string()> next,
                            bool tls = false);

// A piece source of `length` bytes in all: `start`, then filler.
std::function<std::string()> bodyOf(std::string start, std::uint64_t length);

}  // namespace cvm::test
