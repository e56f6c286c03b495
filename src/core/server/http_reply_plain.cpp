// The reply writer on a plain TCP connection (see http_reply_write.hpp).
#include "core/server/http_reply_write.hpp"

namespace cvm::http {

Task<bool> writeReply(boost::beast::tcp_stream& stream, Connection& conn, const Request& request, Reply reply,
                      bool keepAlive) {
  return reply::write(stream, conn, request, std::move(reply), keepAlive);
}

}  // namespace cvm::http
