#pragma once
// Inside the HTTP client: one open connection, plain or TLS. The TLS half lives in its own unit
// (http_transport_tls.cpp) so that neither unit instantiates Beast's HTTP machinery for both kinds
// of stream (that made one unit take 1.7 GB to compile).
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/camera/http_transport.hpp"

namespace cvm::net::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Parser = bhttp::response_parser<bhttp::string_body>;
using OutgoingRequest = bhttp::request<bhttp::string_body>;

// Room for one reply body in the budget of the bodies that the program receives at one time, all
// clients together (FetchOptions::replyBudget), taken as the body arrives: before each read, room for
// what is already in memory and what that read may add. A reply that finds no room stops reading and
// waits behind the earlier waiters until the request's deadline. Given back when the object ends.
class ReplyHold {
 public:
  ReplyHold(const FetchOptions& options, Clock::time_point deadline) : options_(options), deadline_(deadline) {}
  ~ReplyHold() { release(); }
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;

  // Room for `bytes` in all; false when none came before the deadline.
  Task<bool> cover(std::size_t bytes);
  void release();
  bool ranOut() const { return ranOut_; }

 private:
  const FetchOptions& options_;
  Clock::time_point deadline_;
  std::size_t held_ = 0;
  bool ranOut_ = false;
};

// What one read of a reply's body may add to it.
inline constexpr std::size_t kReadStep = 64 * 1024;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual beast::tcp_stream& lowest() = 0;
  // Writes the request (its body from `source` when there is one) and reads the reply, its body once
  // the hold has room for it; gotAnything tells whether a reply header arrived.
  virtual Task<beast::error_code> roundTrip(beast::flat_buffer& buffer, OutgoingRequest& req, Parser& parser,
                                            bool& gotAnything, BodySource* source, ReplyHold& hold) = 0;
};

// The header as the request gives it (its Content-Length the source's size), then the source's bytes
// in pieces of one buffer.
template <class S>
Task<beast::error_code> writeStreamed(S& s, OutgoingRequest& req, BodySource& source) {
  bhttp::request_serializer<bhttp::string_body> header(req);
  auto [hec, hn] = co_await bhttp::async_write_header(s, header, tuple_awaitable);
  if (hec) co_return hec;
  std::vector<char> piece(std::size_t(256) << 10);
  const std::uint64_t size = source.size();
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(piece.size(), size - offset));
    const std::size_t got = co_await source.read(offset, std::span<char>(piece.data(), want));
    if (got != want) throw HttpError("The request body ended before its announced size");
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(piece.data(), got), tuple_awaitable);
    if (wec) co_return wec;
    offset += got;
  }
  co_return beast::error_code{};
}

template <class S>
Task<beast::error_code> roundTripOn(S& s, beast::flat_buffer& buffer, OutgoingRequest& req, Parser& parser,
                                    bool& gotAnything, BodySource* source, ReplyHold& hold) {
  if (source) {
    beast::error_code wec = co_await writeStreamed(s, req, *source);
    if (wec) co_return wec;
  } else {
    auto [wec, wn] = co_await bhttp::async_write(s, req, tuple_awaitable);
    if (wec) co_return wec;
  }
  auto [hec, hn] = co_await bhttp::async_read_header(s, buffer, parser, tuple_awaitable);
  if (hec) co_return hec;
  gotAnything = true;
  while (!parser.is_done()) {
    const bool room = co_await hold.cover(parser.get().body().size() + buffer.size() + kReadStep);
    if (!room) co_return beast::error::timeout;
    auto [rec, rn] = co_await bhttp::async_read_some(s, buffer, parser, tuple_awaitable);
    if (rec) co_return rec;
  }
  co_return beast::error_code{};
}

// A short English text of a failure at a stage ("Connection", "Request", "TLS handshake").
std::string describe(const beast::error_code& ec, const char* stage);

// The TLS handshake over a connected stream, within the deadline. host: for SNI and, when
// verifyPeer, the name check (hostIsLiteral: no SNI).
Task<std::unique_ptr<Stream>> startTls(beast::tcp_stream tcp, const std::string& host, bool hostIsLiteral,
                                       bool verifyPeer, Clock::time_point deadline);

}  // namespace cvm::net::detail
