#pragma once
// A small HTTP/1.1 server on one executor: plain or TLS, keep-alive, limits on the request head and
// body, HEAD answered without a body, optional WebSocket upgrade. The local web service is built on
// it, and so are the test peers (fake camera, fake relay).
//
// Free of Beast on purpose. Every failure inside one connection, whatever it throws, ends that
// connection only.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/notices/websocket_channel.hpp"
#include "core/routes/reply.hpp"
#include "core/routes/request.hpp"
#include "util/runtime.hpp"

namespace cvm::http {

// Thrown by a handler to close the connection without answering (test peers use it).
struct DropConnection {};

struct TlsFiles {
  std::string certificateChainPem;
  std::string privateKeyPem;
};

struct ServerOptions {
  std::optional<TlsFiles> tls;        // HTTPS when set
  std::size_t headerLimit = (std::size_t(1) << 20) + 8192;  // request line + headers
  // No body is longer, whatever bodyRule says.
  std::size_t bodyLimit = std::size_t(512) << 20;
  // Asked, after `admit`, for every request that has a body: how much of it to take and whether it is
  // a form to stream (into temporary files in uploadFolder()). Without it: bodyLimit, held in memory.
  std::function<BodyRule(const Request&)> bodyRule;
  std::function<std::filesystem::path()> uploadFolder;
  // Request bodies are read only after `admit` has passed the head, and those being read or handled
  // at one time hold at most this much (at least one body of bodyLimit); a request beyond it gets 503.
  std::size_t bodyBudget = std::size_t(1) << 30;
  // Open connections at most; 0: what the descriptor limit leaves. When full, the connection that
  // has waited longest for its next request is closed for a new one; with none waiting, the new one.
  std::size_t maxConnections = 0;
  std::chrono::seconds idleTimeout{120};
  // Asked first for every request, WebSocket handshakes included: a reply refuses the request.
  std::function<std::optional<Reply>(const Request&)> admit;
  // Requests for which this answers true go to the WebSocket path: a valid opening handshake is
  // upgraded and handed to onWebSocket; anything else gets the fixed HTML error pages.
  std::function<bool(const Request&)> isWebSocketPath;
  std::function<void(std::shared_ptr<WebSocketChannel>)> onWebSocket;
  // Called when a handler throws (other than DropConnection); the reply is the plain-text 500.
  std::function<void(const Request&, std::exception_ptr)> onHandlerFailure;
};

using RequestHandler = std::function<Task<Reply>(Request&)>;

struct ServerCore;

// Throws std::runtime_error when the TLS files cannot be loaded.
class HttpServer {
 public:
  HttpServer(asio::any_io_executor ex, RequestHandler handler, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting. Throws boost::system::system_error on failure. Port 0 picks one.
  void listen(const std::string& address, unsigned short port, bool reuseAddress = true);
  unsigned short port() const;
  std::string address() const;
  // Closes the listener and cuts every open connection (WebSockets included), cancelling the
  // handlers in progress. Completes when all sessions have ended (or after 5 s at most).
  Task<void> stop();

 private:
  std::shared_ptr<ServerCore> impl_;
};

// The HTML page of a refused WebSocket handshake: "<html><head><title>T</title></head><body><h1>T</h1>text</body></html>".
std::string errorPage(const std::string& title, const std::string& text);

}  // namespace cvm::http
