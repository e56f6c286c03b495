// The notice channel's transport on a plain TCP connection (see websocket_channel.hpp).
#include "core/server/websocket_channel.hpp"

namespace cvm::http {

Task<void> upgradeToWebSocket(std::shared_ptr<ServerCore> core, boost::beast::tcp_stream stream, Request request,
                              std::shared_ptr<Connection> conn) {
  return ws::runOver(std::move(core), std::move(stream), std::move(request), std::move(conn));
}

}  // namespace cvm::http
