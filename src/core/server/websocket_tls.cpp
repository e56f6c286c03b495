// The notice channel on a TLS connection (see websocket_channel.hpp): the channel here, the handshake
// in websocket_tls_accept.cpp, reading in websocket_tls_read.cpp, writing in websocket_tls_write.cpp.
#include "core/server/websocket_tls.hpp"

namespace cvm::http {

namespace ws {
extern template Task<bool> WsChannel<TlsStream>::accept(const Request&);
extern template Task<void> WsChannel<TlsStream>::readUntilClosed();
extern template Task<void> WsChannel<TlsStream>::writeLoop(std::shared_ptr<WsChannel<TlsStream>>);
}  // namespace ws

Task<void> upgradeToWebSocket(std::shared_ptr<ServerCore> core, ws::TlsStream stream, Request request,
                              std::shared_ptr<Connection> conn) {
  return ws::upgrade(std::move(core), std::move(stream), std::move(request), std::move(conn));
}

}  // namespace cvm::http
