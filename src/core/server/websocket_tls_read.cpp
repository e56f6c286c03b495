// Reading on the notice channel's TLS form (see websocket_tls.cpp).
#include "core/server/websocket_tls.hpp"

namespace cvm::http::ws {
template Task<void> WsChannel<TlsStream>::readUntilClosed();
}  // namespace cvm::http::ws
