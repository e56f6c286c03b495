#pragma once
// The WebSocket side of the server: a connection whose opening handshake was valid becomes a
// WebSocketChannel (see websocket_channel.hpp).
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/server/http_server_core.hpp"

namespace cvm::http {

// Answers the handshake with 101, hands the channel to options.onWebSocket and reads (and ignores)
// what the browser sends until the connection ends; the socket is closed as soon as it does.
Task<void> upgradeToWebSocket(std::shared_ptr<ServerCore> core, boost::beast::tcp_stream stream, Request request,
                              std::shared_ptr<Connection> conn);
Task<void> upgradeToWebSocket(std::shared_ptr<ServerCore> core,
                              boost::beast::ssl_stream<boost::beast::tcp_stream> stream, Request request,
                              std::shared_ptr<Connection> conn);

namespace ws {
class ByteStream;
// The channel itself, over either transport (websocket_channel.cpp).
Task<void> runChannel(std::shared_ptr<ServerCore> core, ByteStream stream, Request request,
                      std::shared_ptr<Connection> conn);
}  // namespace ws

}  // namespace cvm::http
