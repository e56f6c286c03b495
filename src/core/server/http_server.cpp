#include "core/server/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <list>
#include <sstream>

namespace cvm::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string errorPage(const std::string& title, const std::string& text) {
  return "<!doctype html>\n<html>\n  <head><title>" + title + "</title></head>\n  <body>\n    <h1>" + title +
         "</h1>\n    <p>" + text + "</p>\n  </body>\n</html>\n";
}

namespace {

// A connection that stop() can cut.
struct Cuttable {
  virtual ~Cuttable() = default;
  virtual void cut() = 0;
  virtual bool overdue(std::chrono::steady_clock::time_point) const { return false; }
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto piece = list.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (iequals(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The refusal of an invalid WebSocket opening handshake, or nullopt when it is valid.
std::optional<Reply> checkHandshake(const Request& r) {
  auto notFound = [] {
    return Reply::text(404, errorPage("404 Not Found", "Only WebSocket connections are supported."), "text/html");
  };
  auto bad = [](const std::string& why) {
    return Reply::text(400, errorPage("400 Bad Request", "Invalid WebSocket upgrade request: " + why), "text/html");
  };
  if (r.method != "GET") return notFound();
  auto connection = r.headers.get("Connection");
  if (!connection || !hasToken(*connection, "upgrade")) return notFound();
  auto upgrade = r.headers.get("Upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return notFound();
  auto version = r.headers.get("Sec-WebSocket-Version");
  if (!version) return bad("missing Sec-WebSocket-Version header.");
  if (*version != "13") return notFound();
  if (r.version != 11) return bad("unexpected HTTP version \"" + std::to_string(r.version / 10) + "." +
                                  std::to_string(r.version % 10) + "\".");
  if (!r.headers.has("Sec-WebSocket-Key")) return bad("missing Sec-WebSocket-Key header.");
  return std::nullopt;
}

template <class Stream>
class WsChannel : public WebSocketChannel, public Cuttable, public std::enable_shared_from_this<WsChannel<Stream>> {
 public:
  explicit WsChannel(Stream&& s) : ws_(std::move(s)) {}

  void sendText(std::string text) override {
    if (!open_) return;
    queue_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
    }
  }
  bool isOpen() const override { return open_; }
  void close() override { cut(); }
  void cut() override {
    open_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  Task<void> run(const bhttp::request<bhttp::string_body>& req, std::function<void(std::shared_ptr<WebSocketChannel>)> onOpen) {
    beast::get_lowest_layer(ws_).expires_never();
    // The notice socket may stay silent for hours: no idle limit, no pings.
    websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(bhttp::field::server, "Corvane");
    }));
    auto [ec] = co_await ws_.async_accept(req, tuple_awaitable);
    if (ec) co_return;
    open_ = true;
    ws_.text(true);
    if (onOpen) onOpen(this->shared_from_this());
    beast::flat_buffer buffer;
    for (;;) {  // what the browser sends is read and ignored
      auto [rec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
      if (rec) break;
      buffer.consume(buffer.size());
    }
    open_ = false;
  }

 private:
  static Task<void> writeLoop(std::shared_ptr<WsChannel> self) {
    while (!self->queue_.empty() && self->open_) {
      std::string text = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), tuple_awaitable);
      if (ec) {
        self->open_ = false;
        break;
      }
    }
    self->queue_.clear();
    self->writing_ = false;
  }

  websocket::stream<Stream> ws_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool open_ = false;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor ex;
  RequestHandler handler;
  ServerOptions options;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::list<std::weak_ptr<Cuttable>> live;  // sessions and WebSockets, for stop()
  int sessions = 0;
  bool stopping = false;

  // A connection's socket and the time by which its current read or write must finish. A sweep
  // once a second cuts overdue connections: cheaper than arming a timer for every operation.
  struct SocketCut : Cuttable {
    explicit SocketCut(tcp::socket* s) : socket(s) {}
    tcp::socket* socket;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    void cut() override {
      beast::error_code ec;
      socket->close(ec);
    }
    bool overdue(std::chrono::steady_clock::time_point now) const override { return now > deadline; }
    void allow(std::chrono::steady_clock::duration d) { deadline = std::chrono::steady_clock::now() + d; }
    void unlimited() { deadline = std::chrono::steady_clock::time_point::max(); }
  };

  std::unique_ptr<asio::steady_timer> sweepTimer;

  Task<void> sweep(std::shared_ptr<Impl> self) {
    while (!stopping) {
      sweepTimer->expires_after(std::chrono::seconds(1));
      co_await sweepTimer->async_wait(tuple_awaitable);
      const auto now = std::chrono::steady_clock::now();
      for (auto& weak : live)
        if (auto c = weak.lock(); c && c->overdue(now)) c->cut();
    }
  }

  Task<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
      if (ec) {
        if (stopping || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;  // a failed accept (descriptor limit, reset) does not end the service
      }
      socket.set_option(tcp::no_delay(true), ec);
      live.remove_if([](const auto& w) { return w.expired(); });
      asio::co_spawn(ex, session(self, std::move(socket)), asio::detached);
    }
  }

  Task<void> session(std::shared_ptr<Impl> self, tcp::socket socket) {
    ++sessions;
    struct Count {
      Impl* impl;
      ~Count() { --impl->sessions; }
    } count{this};
    beast::tcp_stream stream(std::move(socket));
    if (!tls) {
      co_await serve(std::move(stream), false);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *tls);
    auto cut = std::make_shared<SocketCut>(&beast::get_lowest_layer(s).socket());
    live.push_back(cut);
    cut->allow(std::chrono::seconds(30));
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, tuple_awaitable);
    cut->unlimited();
    if (ec || stopping) co_return;
    co_await serve(std::move(s), true);
  }

  template <class Stream>
  Task<void> serve(Stream stream, bool secure) {
    auto cut = std::make_shared<SocketCut>(&beast::get_lowest_layer(stream).socket());
    live.push_back(cut);
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.headerLimit, UINT32_MAX)));
      parser.body_limit(options.bodyLimit);
      cut->allow(options.idleTimeout);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
      cut->unlimited();
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await refuse(stream, *cut, 431, "Request header fields too large");
        } else if (ec == bhttp::error::body_limit) {
          co_await refuse(stream, *cut, 413, "Payload too large");
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await refuse(stream, *cut, 400, "Bad request");
        }  // else the peer closed, timed out or reset: nothing to answer
        break;
      }
      auto req = parser.release();
      Request request;
      request.method = upper(req.method_string());
      request.setTarget(std::string(req.target()));
      request.version = req.version();
      for (const auto& field : req) request.headers.add(std::string(field.name_string()), std::string(field.value()));
      request.body = std::move(req.body());
      const bool keepAlive = req.keep_alive();

      if (options.admit) {
        if (auto refusal = options.admit(request)) {
          if (!co_await write(stream, *cut, request, std::move(*refusal), keepAlive) || !keepAlive) break;
          continue;
        }
      }
      if (options.isWebSocketPath && options.isWebSocketPath(request)) {
        if (auto refusal = checkHandshake(request)) {
          co_await write(stream, *cut, request, std::move(*refusal), false);
          break;
        }
        auto channel = std::make_shared<WsChannel<Stream>>(std::move(stream));
        live.push_back(channel);
        co_await channel->run(req, options.onWebSocket);
        co_return;
      }

      Reply reply;
      bool failed = false;
      std::exception_ptr failure;
      try {
        reply = co_await handler(request);
      } catch (const DropConnection&) {
        co_return;  // the stream's destructor closes the socket
      } catch (const BadRequest& e) {
        reply = Reply::text(400, std::string("Bad Request: ") + e.what());
      } catch (...) {
        failed = true;
        failure = std::current_exception();
      }
      if (failed) {
        if (options.onHandlerFailure) options.onHandlerFailure(request, failure);
        reply = Reply::text(500, "Internal Server Error");
      }
      if (stopping) break;
      if (!co_await write(stream, *cut, request, std::move(reply), keepAlive)) break;
      if (!keepAlive) break;
    }
    beast::error_code ec;
    if (secure) {
      // Best effort: cut rather than wait for the peer's close_notify.
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    } else {
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  template <class Stream>
  Task<void> refuse(Stream& stream, SocketCut& cut, unsigned status, const char* text) {
    Request none;
    none.method = "GET";
    co_await write(stream, cut, none, Reply::text(status, text), false);
  }

  // Sends the header, then `size` bytes of the file from its start without copying them through
  // this process. The header goes with MSG_MORE so that it leaves in one segment with the file's
  // first bytes: one wake-up of the peer instead of two.
  static Task<bool> sendHeadThenFile(tcp::socket& socket, const bhttp::response<bhttp::empty_body>& head, int fd,
                                     std::size_t size) {
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    std::ostringstream text;
    text << head;
    const std::string header = text.str();
    std::size_t sent = 0;
    while (sent < header.size()) {
      ssize_t n = ::send(socket.native_handle(), header.data() + sent, header.size() - sent, MSG_MORE | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (wec) co_return false;
        continue;
      }
      co_return false;
    }
    off_t offset = 0;
    while (static_cast<std::size_t>(offset) < size) {
      ssize_t n = ::sendfile(socket.native_handle(), fd, &offset, size - static_cast<std::size_t>(offset));
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (wec) co_return false;
        continue;
      }
      co_return false;  // the peer is gone, or the file shrank under us: the connection must end
    }
    co_return true;
  }

  // Writes the reply; false when the connection is gone.
  template <class Stream>
  Task<bool> write(Stream& stream, SocketCut& cut, const Request& request, Reply reply, bool keepAlive) {
    cut.allow(std::chrono::seconds(60));
    struct Unlimit {
      SocketCut& c;
      ~Unlimit() { c.unlimited(); }
    } unlimit{cut};
    bool chunked = false;
    if (auto te = reply.headers.get("Transfer-Encoding")) {
      chunked = hasToken(*te, "chunked");
      reply.headers.remove("Transfer-Encoding");
    }
    auto fill = [&](auto& res) {
      res.version(request.version == 10 ? 10 : 11);
      res.result(reply.status);
      for (const auto& [k, v] : reply.headers.items()) res.insert(k, v);
      res.keep_alive(keepAlive);
    };
    // The body is written from where it lies: the reply's own text or a shared buffer (cached files).
    const std::string& body = reply.sharedBody ? *reply.sharedBody : reply.body;
    if (request.method == "HEAD") {
      bhttp::response<bhttp::empty_body> res;
      fill(res);
      res.content_length(body.size());
      auto [ec, n] = co_await bhttp::async_write(stream, res, tuple_awaitable);
      co_return !ec;
    }
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (reply.sharedBody && reply.sharedBodyFile >= 0 && !chunked) {
        bhttp::response<bhttp::empty_body> head;
        fill(head);
        head.content_length(body.size());
        co_return co_await sendHeadThenFile(stream.socket(), head, reply.sharedBodyFile, body.size());
      }
    }
    bhttp::response<bhttp::span_body<const char>> res;
    fill(res);
    res.body() = {body.data(), body.size()};
    if (chunked && request.version == 11) {
      res.chunked(true);
    } else {
      res.prepare_payload();
    }
    auto [ec, n] = co_await bhttp::async_write(stream, res, tuple_awaitable);
    co_return !ec;
  }
};

HttpServer::HttpServer(asio::any_io_executor ex, RequestHandler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = ex;
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    const auto& files = *impl_->options.tls;
    ctx->use_certificate_chain(asio::buffer(files.certificateChainPem));
    ctx->use_private_key(asio::buffer(files.privateKeyPem), ssl::context::pem);
    impl_->tls = std::move(ctx);
  }
}

HttpServer::~HttpServer() {
  impl_->stopping = true;
  if (impl_->sweepTimer) impl_->sweepTimer->cancel();
  if (impl_->acceptor) {
    beast::error_code ec;
    impl_->acceptor->close(ec);
  }
}

void HttpServer::listen(const std::string& address, unsigned short port, bool reuseAddress) {
  auto endpoint = tcp::endpoint(asio::ip::make_address(address), port);
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->ex);
  acceptor->open(endpoint.protocol());
  if (reuseAddress) acceptor->set_option(asio::socket_base::reuse_address(true));
  if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  impl_->acceptor = std::move(acceptor);
  asio::co_spawn(impl_->ex, impl_->acceptLoop(impl_), asio::detached);
  impl_->sweepTimer = std::make_unique<asio::steady_timer>(impl_->ex);
  asio::co_spawn(impl_->ex, impl_->sweep(impl_), asio::detached);
}

unsigned short HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

std::string HttpServer::address() const {
  beast::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).address().to_string() : std::string{};
}

Task<void> HttpServer::stop() {
  auto impl = impl_;
  impl->stopping = true;
  if (impl->sweepTimer) impl->sweepTimer->cancel();
  beast::error_code ec;
  if (impl->acceptor) impl->acceptor->close(ec);
  for (auto& weak : impl->live)
    if (auto c = weak.lock()) c->cut();
  impl->live.clear();
  // Sessions end on their next step once their sockets are closed; wait for the last one.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; impl->sessions > 0 && i < 500; ++i) {
    for (auto& weak : impl->live)
      if (auto c = weak.lock()) c->cut();
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(tuple_awaitable);
  }
}

}  // namespace cvm::http
