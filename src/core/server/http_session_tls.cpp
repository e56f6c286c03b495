// The request loop on a TLS connection (see http_session.hpp).
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/server/http_session.hpp"

namespace cvm::http {

// The socket stays owned by the stream held in this coroutine, so returning early on a failed
// handshake closes the connection without a reply.
Task<void> serveTls(std::shared_ptr<ServerCore> core, tcp::socket socket, std::shared_ptr<Connection> conn) {
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream(boost::beast::tcp_stream(std::move(socket)), *core->tls);
  // Needed while the handshake runs; serve sets the pointer again, because moving the stream
  // leaves this address behind.
  conn->socket = &boost::beast::get_lowest_layer(stream).socket();
  conn->allow(std::chrono::seconds(30));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, session::tuple_awaitable);
  conn->unlimited();
  if (ec || core->stopping) co_return;
  co_await session::serve(std::move(core), std::move(stream), std::move(conn));
}

}  // namespace cvm::http
