#include "core/server/web_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/camera/common_utils.hpp"
#include "util/console.hpp"
#include "core/notices/event_bus.hpp"
#include "core/notices/websocket_manager.hpp"
#include "core/routes/subsystems.hpp"
#include "core/server/core_routes.hpp"
#include "core/server/dispatcher.hpp"
#include "core/server/http_server.hpp"
#include "core/server/tls_bootstrap.hpp"
#include "core/settings/preference_helper.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace cvm {

namespace {

constexpr unsigned short kDefaultPort = 8084;

bool readWhole(const std::filesystem::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The host part of a Host header or an origin's authority, without the port.
std::string_view hostOnly(std::string_view authority) {
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool isLoopbackName(std::string_view host) {
  return iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// Only this machine's browser may use the service: the Host must name the loopback interface (so a
// name that a foreign site rebinds to 127.0.0.1 is refused) and a browser request that it marks as
// coming from another site may not reach the REST interface, the notice socket or the media relay.
// Only the front end's own files may be linked to from anywhere. The check sees the request head
// alone: it runs before any body is read.
std::optional<Reply> checkAccess(const Request& r, const std::string& scheme, unsigned short port) {
  auto forbidden = [] { return Reply::text(403, "Forbidden"); };
  auto host = r.headers.get("Host");
  if (!host || !isLoopbackName(hostOnly(*host))) return forbidden();
  if (destinationOf(r.path) == Destination::Static) return std::nullopt;
  // "<scheme>://<loopback name>:<port>": the origin of the front end that this service serves.
  auto isOwnOrigin = [&](std::string_view origin) {
    const std::string prefix = scheme + "://";
    if (!origin.starts_with(prefix)) return false;
    auto authority = origin.substr(prefix.size());
    auto h = hostOnly(authority);
    return isLoopbackName(h) && authority.substr(h.size()) == ":" + std::to_string(port);
  };
  auto site = r.headers.get("Sec-Fetch-Site");
  if (site && (iequals(*site, "cross-site") || iequals(*site, "same-site"))) return forbidden();
  auto origin = r.headers.get("Origin");
  if (origin && !isOwnOrigin(*origin)) return forbidden();
  // A browser without Fetch Metadata sends neither with a simple GET (an image, a link), but names
  // the page it comes from: that page must be one of ours. Clients without any of the three (curl,
  // scripts) pass.
  if (!site && !origin) {
    if (auto referer = r.headers.get("Referer")) {
      std::string_view page = *referer;
      const auto sep = page.find("://");
      const auto end = sep == std::string_view::npos ? sep : page.find_first_of("/?#", sep + 3);
      if (!isOwnOrigin(page.substr(0, end))) return forbidden();
    }
  }
  return std::nullopt;
}

void logFailure(const Request& r, std::exception_ptr e) {
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    what = err.what();
  } catch (...) {
    what = "unknown failure";
  }
  const std::string target = "/" + r.path + (r.query.empty() ? "" : "?" + r.query);
  console::error("{} {} failed: {}", r.method, CommonUtils::maskRequestTarget(target),
                 CommonUtils::maskSensitiveData(what));
}

bool probeBind(const asio::ip::address& address, unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (ec) return !(ec == asio::error::address_in_use || ec == asio::error::access_denied);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.bind({address, port}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Only "in use" and "permission denied" mean busy: a host without IPv6 is not a busy port.
  return !(ec == asio::error::address_in_use || ec == asio::error::access_denied);
}

}  // namespace

struct httpWebServer::Running {
  std::unique_ptr<http::HttpServer> server;
  std::shared_ptr<RouteTable> table;
  std::shared_ptr<Dispatcher> dispatcher;
  std::string origin;
  unsigned short port = 0;
};

httpWebServer::httpWebServer() = default;
httpWebServer::~httpWebServer() = default;

bool httpWebServer::running() const { return running_ && running_->server; }
unsigned short httpWebServer::boundPort() const { return running() ? running_->port : 0; }
std::string httpWebServer::origin() const { return running() ? running_->origin : std::string{}; }

unsigned short httpWebServer::portToServe(std::optional<int> stored) {
  return stored && *stored > 0 && *stored <= 65535 ? static_cast<unsigned short>(*stored) : kDefaultPort;
}

Task<bool> httpWebServer::isPortAvailable(unsigned short port) {
  co_return probeBind(asio::ip::make_address("127.0.0.1"), port) && probeBind(asio::ip::make_address("::1"), port);
}

Task<void> httpWebServer::reDirect(std::string url) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && *display) || (wayland && *wayland)) {
    if (launchDetached({"xdg-open", url})) co_return;
  }
  console::info("Corvane Camera Manager is running at {}", url);
}

// GCC 12 pairs the frame's aligned allocation with its operator delete at -O2 and reports a mismatch
// that is not there (asio frees what it allocated with the matching call).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> httpWebServer::startServer() {
  // 1. Port and scheme.
  const unsigned short port = portToServe(co_await PreferenceHelper::getPort());
  const std::string scheme = (co_await PreferenceHelper::gethttp_https()).value_or("https");
  const bool https = scheme == "https";

  // 2. The TLS files, required for every start.
  const std::filesystem::path certFile =
      PreferenceHelper::read(PreferenceHelper::kTlsCertificateFile).value_or(defaultTlsCertificateFile().string());
  const std::filesystem::path keyFile =
      PreferenceHelper::read(PreferenceHelper::kTlsKeyFile).value_or(defaultTlsKeyFile().string());
  auto bootstrap = [&, clearUploads = firstStart_] {
    // Files of requests that a killed program was receiving.
    if (clearUploads) {
      std::error_code listing;
      for (std::filesystem::directory_iterator it(paths::uploadsDir(), listing), end; !listing && it != end;
           it.increment(listing)) {
        std::error_code removing;  // what cannot be removed stays
        std::filesystem::remove(it->path(), removing);
      }
    }
    return ensureDefaultTlsFiles(certFile, keyFile);
  };
  co_await runBlocking(std::move(bootstrap));
  std::error_code ec;
  if (!std::filesystem::exists(certFile, ec) || !std::filesystem::exists(keyFile, ec)) {
    ToastSink::show({"Certificate or key file not found"});
    co_return;
  }

  // 3. and 4. The TLS context and a fresh pipeline.
  http::TlsFiles files;
  if (!readWhole(certFile, files.certificateChainPem) || !readWhole(keyFile, files.privateKeyPem)) {
    ToastSink::show({"Certificate or key file not found"});
    co_return;
  }
  auto next = std::make_unique<Running>();
  next->table = std::make_shared<RouteTable>();
  next->dispatcher = std::make_shared<Dispatcher>(next->table);
  next->port = port;
  next->origin = scheme + "://localhost:" + std::to_string(port);

  http::ServerOptions options;
  if (https) options.tls = std::move(files);
  // Browsers write the origin in lower case, whatever the stored scheme text.
  const std::string servedScheme = https ? "https" : "http";
  options.admit = [servedScheme, port](const Request& r) { return checkAccess(r, servedScheme, port); };
  options.isWebSocketPath = [](const Request& r) { return isWebSocketPath(r.path); };
  // Each route says what body it takes; the relay and the front end's files take small ones.
  options.bodyRule = [table = next->table](const Request& r) {
    const Destination to = destinationOf(r.path);
    return to == Destination::RouteTable || to == Destination::DataRead ? table->bodyRule(r) : BodyRule{};
  };
  options.uploadFolder = [] { return paths::uploadsDir(); };
  options.onWebSocket = [](std::shared_ptr<http::WebSocketChannel> c) { WebSocketManager::instance().initialize(c); };
  options.onHandlerFailure = logFailure;
  auto dispatcher = next->dispatcher;
  const std::string allowOrigin = next->origin;
  auto pipeline = [dispatcher, allowOrigin](Request& request) -> Task<Reply> {
    // Cross-origin headers on every reply of the dispatcher; a failure passes through without them.
    Reply reply = co_await dispatcher->dispatch(request);
    reply.headers.set("Access-Control-Allow-Origin", allowOrigin);
    reply.headers.set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization");
    reply.headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS, PATCH, DELETE");
    co_return reply;
  };

  // The TLS context is made here, before the port is probed, so that files that cannot be loaded
  // end the start with their own message.
  std::unique_ptr<http::HttpServer> server;
  try {
    server = std::make_unique<http::HttpServer>(co_await asio::this_coro::executor, pipeline, std::move(options));
  } catch (const std::exception& e) {
    const std::string text = "Certificate or key file could not be loaded: " + std::string(e.what());
    console::error("{}", text);
    EventBus::instance().fire({text});
    ToastSink::show({text});
    co_return;
  }

  // 5. and 6. A busy port ends the start.
  if (!co_await isPortAvailable(port)) {
    EventBus::instance().fire({"Application has detected port " + std::to_string(port) +
                               " is already in use on this PC,\nunable to launch"});
    ToastSink::show({"⚠️ Port " + std::to_string(port) + " is already in use. Please stop other server or change port."});
    co_return;
  }

  // 7. Bind, open the browser, open the record stores once.
  bool failed = false;
  try {
    server->listen("127.0.0.1", port);
    next->server = std::move(server);
    running_ = std::move(next);
    spawnDetached(reDirect(scheme + "://localhost:" + std::to_string(port)), "opening the browser");
    if (firstStart_)
      for (const auto& subsystem : subsystems())
        if (subsystem.onFirstServerStart) co_await subsystem.onFirstServerStart();
    firstStart_ = false;
    ToastSink::show({"Server running at http://" + running_->server->address() + ":" +
                     std::to_string(running_->server->port())});
  } catch (const std::exception& e) {
    failed = true;
    console::error("web service start: {}", e.what());
  }
  // 8. A failure in the block is reported as a busy port, with its own spelling.
  if (failed)
    EventBus::instance().fire({"Application has detected port " + std::to_string(port) +
                               " is already in use on this pc,\nunable to launch"});
  // 9. The routes, whether or not the block succeeded.
  auto& table = running_ ? *running_->table : *next->table;
  registerAllRoutes(table);
}
#pragma GCC diagnostic pop

Task<void> httpWebServer::stopServer() {
  if (!running()) {
    ToastSink::show({"Server is not running."});
    co_return;
  }
  auto current = std::move(running_);
  co_await current->server->stop();
}

Task<void> httpWebServer::restart() {
  co_await stopServer();
  co_await startServer();
}

}  // namespace cvm
