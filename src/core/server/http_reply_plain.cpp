// The reply writer on a plain TCP connection (see http_reply_write.hpp).
#include "core/server/http_reply_write.hpp"

namespace cvm::http {

Task<bool> writeReply(boost::beast::tcp_stream& stream, Connection& conn, const Request& request, Reply reply,
                      bool keepAlive, std::exception_ptr* unwritable) {
  return reply::write(stream, conn, request, std::move(reply), keepAlive, unwritable);
}

}  // namespace cvm::http
