#pragma once
// Writing one reply on a connection, for both stream types. Each stream type's writer is compiled in
// a unit of its own (http_reply_plain.cpp, http_reply_tls.cpp), apart from the request loop.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <exception>

#include "core/server/http_server_core.hpp"

namespace cvm::http {

// Writes the reply (HEAD: the head alone, with the body's length); false when the connection is gone.
// A reply whose head cannot be written goes out as the plain-text 500 "Internal Server Error", and
// `unwritable`, when given, receives the failure.
Task<bool> writeReply(boost::beast::tcp_stream& stream, Connection& conn, const Request& request, Reply reply,
                      bool keepAlive, std::exception_ptr* unwritable = nullptr);
Task<bool> writeReply(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, Connection& conn,
                      const Request& request, Reply reply, bool keepAlive, std::exception_ptr* unwritable = nullptr);

}  // namespace cvm::http
