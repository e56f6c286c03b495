#pragma once
// Inside the HTTP server: the state that the accept loop, the sessions and the WebSockets share.
// Only the server's own translation units include this; it stays free of Beast so that the accept
// loop compiles without it. The request loop, the reply writer and the WebSocket channel are each
// compiled once per stream type, in units of their own (http_session_*, http_reply_*, websocket_*),
// so that no unit instantiates Beast's templates for both streams at once.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "core/server/http_server.hpp"

namespace boost::asio::ssl {
class context;
}

namespace cvm::http {

using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// A connection that stop(), the idle sweep or the connection cap can end. Cutting closes the socket
// and cancels whatever the connection's coroutine awaits (a handler's camera request included).
struct Connection {
  explicit Connection(tcp::socket* s) : socket(s) {}
  virtual ~Connection() = default;

  tcp::socket* socket;
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  SteadyClock::time_point deadline = SteadyClock::time_point::max();  // of the current read or write
  // Waiting for the next request head (a keep-alive connection between requests): the first to go
  // when the server is full.
  bool idle = false;
  SteadyClock::time_point idleSince{};

  void cut();
  void allow(SteadyClock::duration d) { deadline = SteadyClock::now() + d; }
  void unlimited() { deadline = SteadyClock::time_point::max(); }
  void waiting() {
    idle = true;
    idleSince = SteadyClock::now();
  }
  void working() { idle = false; }
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore();
  ~ServerCore();

  asio::any_io_executor ex;
  RequestHandler handler;
  ServerOptions options;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> sweepTimer;
  std::list<std::weak_ptr<Connection>> live;  // sessions and WebSockets
  std::size_t connectionLimit = 0;            // open connections at most (from options or the fd limit)
  int sessions = 0;
  bool stopping = false;
  std::optional<asio::steady_timer> drained;  // cancelled when the last session ends during stop()
  std::size_t bodyBytes = 0;                  // request body bytes reserved by sessions right now
  std::uint64_t uploadBytes = 0;              // declared lengths of the uploads being received or handled

  // Tracks a connection for stop() and the sweep.
  void track(const std::shared_ptr<Connection>& c) { live.push_back(c); }
  std::size_t openConnections();
  // Cuts the connection that has waited longest for its next request; false when none waits.
  bool cutOldestIdle();
  void sessionEnded();

  Task<void> acceptLoop(std::shared_ptr<ServerCore> self);
  Task<void> sweep(std::shared_ptr<ServerCore> self);
};

// Reserves request-body memory against ServerOptions::bodyBudget for the life of the object.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }
  // False when the budget cannot take `bytes` more.
  bool take(ServerCore& core, std::size_t bytes);
  void release();

 private:
  ServerCore* core_ = nullptr;
  std::size_t bytes_ = 0;
};

// One connection, from the first byte to its close. Every failure inside ends this connection only.
Task<void> servePlain(std::shared_ptr<ServerCore> core, tcp::socket socket, std::shared_ptr<Connection> conn);
Task<void> serveTls(std::shared_ptr<ServerCore> core, tcp::socket socket, std::shared_ptr<Connection> conn);

// The refusal of an invalid WebSocket opening handshake, or nullopt when it is valid.
std::optional<Reply> checkHandshake(const Request& r);
// A comma-separated header list holds the token (trimmed, any letter case).
bool hasToken(std::string_view list, std::string_view token);

}  // namespace cvm::http
