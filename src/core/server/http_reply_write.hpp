#pragma once
// The reply writer, written once for both stream types; see http_reply.hpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/server/http_reply.hpp"

namespace cvm::http::reply {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Response = bhttp::response<bhttp::span_body<const char>>;

// The head of `reply` and its body, which stays where it lies (the reply's own text or a shared
// buffer of cached files). Throws when the head cannot be formed: Beast refuses a field of 64 KiB or
// more, and a status outside 100-999.
inline void fill(Response& res, Reply& reply, const Request& request, bool keepAlive) {
  bool chunked = false;
  if (auto te = reply.headers.get("Transfer-Encoding")) {
    chunked = hasToken(*te, "chunked");
    reply.headers.remove("Transfer-Encoding");
  }
  const std::string& body = reply.sharedBody ? *reply.sharedBody : reply.body;
  res.version(request.version == 10 ? 10 : 11);
  res.result(reply.status);
  for (const auto& [k, v] : reply.headers.items()) res.insert(k, v);
  res.keep_alive(keepAlive);
  if (request.method == "HEAD") {
    // The head alone, with the length of the body a GET would get: one message type serves both.
    res.content_length(body.size());
  } else {
    res.body() = {body.data(), body.size()};
    if (chunked && request.version == 11) res.chunked(true);
    else res.prepare_payload();
  }
}

// Writes the reply; false when the connection is gone. A reply whose head cannot be formed is
// answered with the plain-text 500 "Internal Server Error" in its place, so that the client still
// gets an answer; `unwritable`, when given, receives the failure.
template <class Stream>
Task<bool> write(Stream& stream, Connection& conn, const Request& request, Reply reply, bool keepAlive,
                 std::exception_ptr* unwritable) {
  conn.allow(std::chrono::seconds(60));
  struct Unlimit {
    Connection& c;
    ~Unlimit() { c.unlimited(); }
  } unlimit{conn};
  Response res;
  try {
    fill(res, reply, request, keepAlive);
  } catch (...) {
    if (unwritable) *unwritable = std::current_exception();
    reply = Reply::text(500, "Internal Server Error");
    res = Response();
    fill(res, reply, request, keepAlive);
  }
  auto [ec, n] = co_await bhttp::async_write(stream, res, tuple_awaitable);
  co_return !ec;
}

}  // namespace cvm::http::reply
