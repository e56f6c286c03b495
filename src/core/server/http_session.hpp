#pragma once
// The request loop of one connection, written once for both stream types. Included only by
// http_session_plain.cpp and http_session_tls.cpp, each of which instantiates it for its stream.
#include <poll.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include "core/server/form_receiver.hpp"
#include "core/server/http_reply.hpp"
#include "core/server/http_request_reader.hpp"
#include "core/server/http_server_core.hpp"
#include "core/server/websocket_session.hpp"

// Once it has inlined Asio's allocation of a coroutine frame (optimised builds), GCC 12 warns of some
// frames here that their operator delete does not match their operator new, which is false. Off for
// this file only (it may share a unity batch), so that the warning still stands out elsewhere.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cvm::http::session {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// How much of a streamed form's file bytes may wait in memory before they are written.
inline constexpr std::size_t kFlushBytes = std::size_t(1) << 20;

template <class Stream>
Task<void> refuse(Stream& stream, Connection& conn, unsigned status, const char* text) {
  Request none;
  none.method = "GET";
  co_await writeReply(stream, conn, none, Reply::text(status, text), false);
}

// After a refusal sent while the peer may still be sending a body: stop sending, then read and drop a
// little of what comes, so that closing does not reset the connection before the refusal is read.
template <class Stream>
Task<void> linger(Stream& stream, Connection& conn) {
  beast::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  conn.allow(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  for (std::size_t dropped = 0; dropped < (std::size_t(1) << 20);) {
    auto [rec, n] = co_await beast::get_lowest_layer(stream).socket().async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) break;
    dropped += n;
  }
  conn.unlimited();
}

// The peer has shut down its side of the connection, or the connection has failed.
inline bool peerHasClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

template <class Stream>
Task<void> serve(std::shared_ptr<ServerCore> core, Stream stream, std::shared_ptr<Connection> conn) {
  constexpr bool secure = !std::is_same_v<Stream, beast::tcp_stream>;
  conn->socket = &beast::get_lowest_layer(stream).socket();  // the stream has moved
  beast::flat_buffer buffer;
  const ServerOptions& options = core->options;
  bool unreadBody = false;
  for (;;) {
    RequestReader reader(options.headerLimit, options.bodyLimit);
    // The head first: access is decided before a byte of the body is read.
    conn->waiting();
    conn->allow(options.idleTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, reader, tuple_awaitable);
    conn->unlimited();
    conn->working();
    if (ec) {
      if (auto refusal = refusalFor(ec)) co_await refuse(stream, *conn, refusal->status, refusal->text);
      break;
    }
    Request& request = reader.request();
    const bool keepAlive = reader.keep_alive();

    if (options.admit) {
      if (auto refusal = options.admit(request)) {
        // An unread body would be taken for the next request: the connection ends with the refusal.
        const bool more = keepAlive && reader.is_done();
        unreadBody = !reader.is_done();
        const bool written = co_await writeReply(stream, *conn, request, std::move(*refusal), more);
        if (!written || !more) break;
        continue;
      }
    }
    if (options.isWebSocketPath && options.isWebSocketPath(request)) {
      if (auto refusal = checkHandshake(request)) {
        co_await writeReply(stream, *conn, request, std::move(*refusal), false);
        break;
      }
      conn->unlimited();
      co_await upgradeToWebSocket(core, std::move(stream), std::move(request), conn);
      co_return;
    }

    BodyReservation reservation;
    std::unique_ptr<FormReceiver> form;
    if (!reader.is_done()) {
      BodyRule rule = options.bodyRule ? options.bodyRule(request) : BodyRule{options.bodyLimit};
      rule.limit = std::min(rule.limit, options.bodyLimit);
      const auto declared = reader.declaredBodyLength();
      // Refused before a byte of it is read. (A chunked body runs into the parser's limit instead.)
      if (declared && *declared > rule.limit) {
        co_await refuse(stream, *conn, 413, "Payload too large");
        unreadBody = true;
        break;
      }
      reader.body_limit(rule.limit);
      if (rule.streamedForm) {
        form = std::make_unique<FormReceiver>(request.headers.get("Content-Type").value_or(""),
                                              options.uploadFolder ? options.uploadFolder() : std::filesystem::temp_directory_path());
        reader.streamTo(*form);
      }
      // Bodies held whole count against the budget; a streamed form holds about kFlushBytes.
      const std::size_t want = form ? 2 * kFlushBytes : static_cast<std::size_t>(declared.value_or(rule.limit));
      if (!reservation.take(*core, want)) {
        Reply busy = Reply::text(503, "Service busy, try again later");
        busy.headers.add("Retry-After", "5");
        co_await writeReply(stream, *conn, request, std::move(busy), false);
        unreadBody = true;
        break;
      }
      if (auto expect = request.headers.get("Expect"); expect && iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), tuple_awaitable);
        if (wec) break;
      }
      beast::error_code bec;
      if (form) {
        // Piece by piece: the part files are written off the loop whenever a mebibyte waits.
        while (!bec && !reader.is_done()) {
          conn->allow(options.idleTimeout);
          auto [rec, rn] = co_await bhttp::async_read_some(stream, buffer, reader, tuple_awaitable);
          conn->unlimited();
          bec = rec;
          if (!bec && (form->pending() >= kFlushBytes || reader.is_done())) {
            auto flush = [receiver = form.get()] { receiver->flush(); };
            co_await runBlocking(std::move(flush));
          }
        }
      } else {
        conn->allow(options.idleTimeout);
        auto [rec, rn] = co_await bhttp::async_read(stream, buffer, reader, tuple_awaitable);
        conn->unlimited();
        bec = rec;
      }
      if (bec) {
        if (auto refusal = refusalFor(bec)) co_await refuse(stream, *conn, refusal->status, refusal->text);
        break;
      }
      if (form) request.form = form->finish();
    }

    Reply reply;
    bool failed = false;
    std::exception_ptr failure;
    // The handler may ask whether the client is still there; the answer is "no" once the handler
    // has returned, when the descriptor may no longer be this connection's.
    auto watched = std::make_shared<int>(conn->socket->native_handle());
    request.clientGone = [watched] { return *watched < 0 || peerHasClosed(*watched); };
    try {
      reply = co_await core->handler(request);
    } catch (const DropConnection&) {
      co_return;  // the stream's destructor closes the socket
    } catch (const BadRequest& e) {
      reply = Reply::text(400, std::string("Bad Request: ") + e.what());
    } catch (...) {
      failed = true;
      failure = std::current_exception();
    }
    *watched = -1;
    if (core->stopping) break;
    if (failed) {
      if (options.onHandlerFailure) options.onHandlerFailure(request, failure);
      reply = Reply::text(500, "Internal Server Error");
    }
    reservation.release();
    std::string().swap(request.body);
    request.form.reset();  // the form's files go with it
    std::exception_ptr unwritable;
    const bool written = co_await writeReply(stream, *conn, request, std::move(reply), keepAlive, &unwritable);
    if (unwritable && options.onHandlerFailure) options.onHandlerFailure(request, unwritable);
    if (!written) break;
    if (!keepAlive) break;
  }
  if (unreadBody && !secure && !core->stopping) {
    co_await linger(stream, *conn);
    co_return;
  }
  beast::error_code ec;
  // A TLS connection is cut rather than left waiting for the peer's close_notify.
  beast::get_lowest_layer(stream).socket().shutdown(secure ? tcp::socket::shutdown_both : tcp::socket::shutdown_send, ec);
}

}  // namespace cvm::http::session

#pragma GCC diagnostic pop
