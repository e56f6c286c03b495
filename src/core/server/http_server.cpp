/*
 * Accepts connections and decides when they are forced to end; the traffic on them is left to
 * servePlain() and serveTls(). HttpServer owns a ServerCore jointly with its coroutines: listen()
 * starts acceptLoop(), which spawns one session per connection, and sweep(), which cuts those past
 * their deadline. The counters, flags and live list have no lock, so whatever touches them has to
 * run on the server's one executor. Tracked connections are ended through Connection::cut(), and
 * stop() then sleeps on a timer that the last session cancels.
 */
#include "core/server/http_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cctype>

#include "core/server/http_server_core.hpp"
#include "util/console.hpp"

namespace cvm::http {

namespace {
// Awaits return the error code instead of throwing, since a cancelled wait is the normal way to
// wake a loop here.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Without a configured cap: what the descriptor limit leaves after the rest of the program's files.
std::size_t connectionLimitFromDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  const auto available = static_cast<std::size_t>(limit.rlim_cur);
  // A limit of 1024 gives 896 connections, 200 gives 100, 10 gives 8 (raised from 5), and 65536
  // gives 4096.
  return std::clamp<std::size_t>(available > 256 ? available - 128 : available / 2, 8, 4096);
}

bool outOfResources(const boost::system::error_code& ec) {
  // no_descriptors is the limit of this process, ENFILE that of the whole system.
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}
}  // namespace

// Both strings go into the page as HTML, unescaped: a caller has to escape text taken from a
// request.
std::string errorPage(const std::string& title, const std::string& text) {
  return "<!doctype html>\n<html>\n  <head><title>" + title + "</title></head>\n  <body>\n    <h1>" + title +
         "</h1>\n    <p>" + text + "</p>\n  </body>\n</html>\n";
}

// Compares whole items: "keep-alive, Upgrade" holds "upgrade", but "upgrade-x" does not. Without a
// comma, substr() takes the rest of the list as the last item.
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

// A request that does not ask for a WebSocket, or asks for a protocol version other than 13, gets
// the 404; one that asks but lacks a needed part gets the 400 with the reason.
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
  // The version is held as major * 10 + minor, so 10 prints as "1.0".
  if (r.version != 11) return bad("unexpected HTTP version \"" + std::to_string(r.version / 10) + "." +
                                  std::to_string(r.version % 10) + "\".");
  if (!r.headers.has("Sec-WebSocket-Key")) return bad("missing Sec-WebSocket-Key header.");
  return std::nullopt;
}

void Connection::cut() {
  boost::system::error_code ec;
  // The socket is still null in a connection the accept loop has just made; the cancellation below
  // then does the work alone.
  if (socket) socket->close(ec);
  cancel->emit(asio::cancellation_type::terminal);
}

bool BodyReservation::take(ServerCore& core, std::size_t bytes) {
  // An object holds one reservation at a time: the old one is given back first, and stays given
  // back if the new one is refused.
  release();
  const std::size_t budget = std::max(core.options.bodyBudget, core.options.bodyLimit);
  // Subtracting instead of adding keeps a huge `bytes` from wrapping around. With a budget of 1024
  // MiB and 700 MiB taken, 324 MiB still fits and 512 MiB is refused.
  if (bytes > budget - std::min(budget, core.bodyBytes)) return false;
  core.bodyBytes += bytes;
  core_ = &core;
  bytes_ = bytes;
  return true;
}

// Clearing core_ makes a second call do nothing, so an early release() followed by the destructor
// subtracts only once. The core has to outlive the reservation.
void BodyReservation::release() {
  if (core_) core_->bodyBytes -= bytes_;
  core_ = nullptr;
  bytes_ = 0;
}

// Defined here because destroying the `tls` pointer needs the complete ssl::context, which the
// header only declares.
ServerCore::ServerCore() = default;
ServerCore::~ServerCore() = default;

std::size_t ServerCore::openConnections() {
  // The list holds weak pointers, so ended connections stay in it as expired entries until this
  // count removes them.
  live.remove_if([](const auto& w) { return w.expired(); });
  return live.size();
}

bool ServerCore::cutOldestIdle() {
  std::shared_ptr<Connection> oldest;
  for (auto& weak : live)
    if (auto c = weak.lock(); c && c->idle && (!oldest || c->idleSince < oldest->idleSince)) oldest = c;
  if (!oldest) return false;
  oldest->cut();
  // The cut session may take a moment to end; unmarked, it is not picked again by the next call in
  // place of another idle one.
  oldest->idle = false;
  return true;
}

void ServerCore::sessionEnded() {
  if (--sessions == 0 && drained) drained->cancel();
}

// One timer serves all connections, so a cut can come about a second after the deadline.
// Cancelling the timer ends the wait early, and the loop condition then ends the coroutine; `self`
// keeps the core alive until that point.
Task<void> ServerCore::sweep(std::shared_ptr<ServerCore> self) {
  while (!stopping) {
    sweepTimer->expires_after(std::chrono::seconds(1));
    co_await sweepTimer->async_wait(tuple_awaitable);
    const auto now = SteadyClock::now();
    for (auto& weak : live)
      if (auto c = weak.lock(); c && now > c->deadline) c->cut();
  }
}

Task<void> ServerCore::acceptLoop(std::shared_ptr<ServerCore> self) {
  asio::steady_timer pause(ex);
  std::chrono::milliseconds backoff{0};
  bool starved = false;  // out of resources since the last accepted connection (logged once)
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
    // Tested before the error, because closing the acceptor also completes this wait. A socket
    // accepted at that very moment closes as it goes out of scope.
    if (stopping || !acceptor->is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: the waiting connection stays queued, so accepting again at once
      // would spin. Free what an idle client holds, then wait a little, never so long that the service
      // answers late once descriptors are free again.
      if (outOfResources(ec)) {
        if (!starved) console::error("Cannot accept connections for now ({}); trying again", ec.message());
        starved = true;
        cutOldestIdle();
        // Successive failures wait 10, 20, 40, 80 and then 100 ms.
        backoff = std::min(std::chrono::milliseconds(100), std::max(std::chrono::milliseconds(10), backoff * 2));
        pause.expires_after(backoff);
        co_await pause.async_wait(tuple_awaitable);
      }
      continue;  // a reset before accept ends nothing
    }
    if (starved) console::info("Accepting connections again");
    starved = false;
    backoff = std::chrono::milliseconds(0);
    // The connection cut to make room counts until its session has ended, so the number open can
    // exceed the limit for a short time.
    if (openConnections() >= connectionLimit && !cutOldestIdle()) {
      boost::system::error_code ignored;
      socket.close(ignored);  // full of busy connections: this one is refused
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(nullptr);
    track(conn);
    // Paired with sessionEnded() in the completion below, which runs however the session ends; a
    // missed pair would make stop() wait its full time.
    ++sessions;
    auto task = tls ? serveTls(self, std::move(socket), conn) : servePlain(self, std::move(socket), conn);
    // Whatever one session throws ends that session only. (The completion keeps the connection, and so
    // the signal whose slot the coroutine uses, until the very end.)
    auto slot = conn->cancel->slot();
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, [self, conn](std::exception_ptr) {
                     self->sessionEnded();
                   }));
  }
}

HttpServer::HttpServer(asio::any_io_executor ex, RequestHandler handler, ServerOptions options)
    : impl_(std::make_shared<ServerCore>()) {
  impl_->ex = ex;
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  impl_->connectionLimit =
      impl_->options.maxConnections ? impl_->options.maxConnections : connectionLimitFromDescriptors();
  if (impl_->options.tls) {
    namespace ssl = asio::ssl;
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    // Leaves TLS 1.2 and newer.
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    const auto& files = *impl_->options.tls;
    ctx->use_certificate_chain(asio::buffer(files.certificateChainPem));
    // Loaded after the certificate, so that a key that does not belong to it is refused here,
    // before listen().
    ctx->use_private_key(asio::buffer(files.privateKeyPem), ssl::context::pem);
    impl_->tls = std::move(ctx);
  }
}

// Cannot wait as stop() does: the coroutines keep the core through their own pointers and finish
// later on the executor.
HttpServer::~HttpServer() {
  impl_->stopping = true;
  if (impl_->sweepTimer) impl_->sweepTimer->cancel();
  boost::system::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
  for (auto& weak : impl_->live)
    if (auto c = weak.lock()) c->cut();
}

// Takes a numeric address, not a host name. The acceptor moves into the core only once it listens,
// so a failure leaves port() at 0. Call it once per server: a second call would replace the
// acceptor the first loop waits on.
void HttpServer::listen(const std::string& address, unsigned short port, bool reuseAddress) {
  auto endpoint = tcp::endpoint(asio::ip::make_address(address), port);
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->ex);
  acceptor->open(endpoint.protocol());
  if (reuseAddress) acceptor->set_option(asio::socket_base::reuse_address(true));
  // Lets "::" take IPv6 alone, so that an IPv4 listener can have the same port.
  if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  impl_->acceptor = std::move(acceptor);
  asio::co_spawn(impl_->ex, impl_->acceptLoop(impl_), asio::detached);
  impl_->sweepTimer = std::make_unique<asio::steady_timer>(impl_->ex);
  asio::co_spawn(impl_->ex, impl_->sweep(impl_), asio::detached);
}

// Gives the port really bound when listen() was passed 0; before listen() and after stop() it is
// 0.
unsigned short HttpServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

std::string HttpServer::address() const {
  boost::system::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).address().to_string() : std::string{};
}

Task<void> HttpServer::stop() {
  // Keeps the core alive should the HttpServer be destroyed during the wait below.
  auto core = impl_;
  core->stopping = true;
  if (core->sweepTimer) core->sweepTimer->cancel();
  boost::system::error_code ec;
  if (core->acceptor) core->acceptor->close(ec);
  // Cutting a connection closes its socket and cancels what its coroutine awaits, a handler's
  // camera request included; each session then ends at once and the last one wakes us.
  for (auto& weak : core->live)
    if (auto c = weak.lock()) c->cut();
  core->live.clear();
  // With no session left nothing would cancel the timer, and stop() would take the whole 5
  // seconds.
  if (core->sessions > 0) {
    core->drained.emplace(co_await asio::this_coro::executor, std::chrono::seconds(5));
    co_await core->drained->async_wait(tuple_awaitable);
    core->drained.reset();
  }
}

}  // namespace cvm::http
