// The opening handshake on the notice channel's TLS form (see websocket_tls.cpp).
#include "core/server/websocket_tls.hpp"

namespace cvm::http::ws {
template Task<bool> WsChannel<TlsStream>::accept(const Request&);
}  // namespace cvm::http::ws
