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

// After an answer sent while the peer may still be sending a body: stop sending (on TLS with a
// close_notify first), then read and drop what comes for a bounded time and amount, so that closing
// does not reset the connection before the answer is read.
template <class Stream>
Task<void> linger(Stream& stream, Connection& conn) {
  conn.allow(std::chrono::seconds(2));
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // Sends close_notify, then reads until the peer's own or a failure (application data that still
    // arrives may end it early); what is left is dropped unread below.
    co_await stream.async_shutdown(tuple_awaitable);
  }
  beast::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  for (std::size_t dropped = 0; dropped < (std::size_t(1) << 20);) {
    auto [rec, n] = co_await beast::get_lowest_layer(stream).socket().async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) break;
    dropped += n;
  }
  conn.unlimited();
}

// The route's form of a refusal given for it while its body is taken.
inline Reply refusalOf(const BodyRule& rule, unsigned status, std::string text) {
  if (rule.refusal) return rule.refusal(status, std::move(text));
  return Reply::json(Json{{"status", false}, {"error", std::move(text)}}, status);
}

// The route's answer from the head alone, if it has one; a check that throws answers as a handler would.
inline std::optional<Reply> answerFromHead(const BodyRule& rule, const Request& request) {
  if (!rule.checkHead) return std::nullopt;
  try {
    return rule.checkHead(request);
  } catch (const BadRequest& e) {
    return Reply::text(400, std::string("Bad Request: ") + e.what());
  } catch (const std::exception&) {
    return Reply::text(500, "Internal Server Error");
  }
}

// Disk that an upload being received holds against the free space, from its head to its end.
class UploadHold {
 public:
  UploadHold() = default;
  UploadHold(const UploadHold&) = delete;
  UploadHold& operator=(const UploadHold&) = delete;
  ~UploadHold() {
    if (core_) core_->uploadBytes -= bytes_;
  }
  // The refusal's text when `bytes` more, beside the uploads in progress and the reserve, do not fit.
  std::optional<std::string> take(ServerCore& core, const std::filesystem::path& folder, std::uint64_t bytes) {
    if (auto full = lackOfRoom(folder, bytes + core.uploadBytes)) return full;
    core.uploadBytes += bytes;
    core_ = &core;
    bytes_ = bytes;
    return std::nullopt;
  }

 private:
  ServerCore* core_ = nullptr;
  std::uint64_t bytes_ = 0;
};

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
    UploadHold uploadHold;
    std::unique_ptr<FormReceiver> form;
    std::optional<Reply> answered;  // given for the route while its body was taken; the handler does not run
    bool bodyCut = false;           // the answer comes before the end of the body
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
      if (std::optional<Reply> early = answerFromHead(rule, request)) {
        co_await writeReply(stream, *conn, request, std::move(*early), false);
        unreadBody = true;
        break;
      }
      reader.body_limit(rule.limit);
      if (rule.streamedForm) {
        const std::filesystem::path folder =
            options.uploadFolder ? options.uploadFolder() : std::filesystem::temp_directory_path();
        if (std::optional<std::string> full = uploadHold.take(*core, folder, declared.value_or(0))) {
          Reply noRoom = refusalOf(rule, 507, std::move(*full));
          co_await writeReply(stream, *conn, request, std::move(noRoom), false);
          unreadBody = true;
          break;
        }
        form = std::make_unique<FormReceiver>(request.headers.get("Content-Type").value_or(""), folder);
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
        // Piece by piece: the part files are written off the loop whenever a mebibyte waits. Once the
        // form has failed, the rest of the body cannot change the answer and is not waited for.
        while (!bec && !reader.is_done() && !form->failed()) {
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
      bodyCut = !reader.is_done();
      if (form) {
        // On the blocking pool: a failed form removes its files there.
        auto finish = [receiver = form.get()] { return receiver->finish(); };
        request.form = co_await runBlocking(std::move(finish));
        // The route's own texts are for what the client sent; a disk that failed is the server's.
        if (const int error = form->writeError())
          answered = refusalOf(rule, error == ENOSPC || error == EDQUOT ? 507 : 500, *request.form->error);
      }
    }

    Reply reply;
    bool failed = false;
    std::exception_ptr failure;
    // The handler may ask whether the client is still there; the answer is "no" once the handler
    // has returned, when the descriptor may no longer be this connection's.
    auto watched = std::make_shared<int>(conn->socket->native_handle());
    request.clientGone = [watched] { return *watched < 0 || peerHasClosed(*watched); };
    try {
      if (answered) reply = std::move(*answered);
      else reply = co_await core->handler(request);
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
    if (request.form) {
      // The form's files go with it, on the blocking pool and before the answer: a client that has its
      // answer finds the disk given back (unless the handler kept the form).
      auto release = [received = std::move(request.form)]() mutable { received.reset(); };
      co_await runBlocking(std::move(release));
    }
    std::exception_ptr unwritable;
    const bool written = co_await writeReply(stream, *conn, request, std::move(reply), keepAlive && !bodyCut, &unwritable);
    if (unwritable && options.onHandlerFailure) options.onHandlerFailure(request, unwritable);
    unreadBody = bodyCut;
    if (!written) break;
    if (!keepAlive || bodyCut) break;
  }
  if (unreadBody && !core->stopping) {
    co_await linger(stream, *conn);
    co_return;
  }
  beast::error_code ec;
  // A TLS connection is cut rather than left waiting for the peer's close_notify.
  beast::get_lowest_layer(stream).socket().shutdown(secure ? tcp::socket::shutdown_both : tcp::socket::shutdown_send, ec);
}

}  // namespace cvm::http::session

#pragma GCC diagnostic pop
