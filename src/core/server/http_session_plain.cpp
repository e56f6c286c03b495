// The request loop on a plain TCP connection (see http_session.hpp).
#include "core/server/http_session.hpp"

namespace cvm::http {

Task<void> servePlain(std::shared_ptr<ServerCore> core, tcp::socket socket, std::shared_ptr<Connection> conn) {
  boost::beast::tcp_stream stream(std::move(socket));
  co_await session::serve(std::move(core), std::move(stream), std::move(conn));
}

}  // namespace cvm::http
