#pragma once
// The notice channel's TLS form, shared by its three units (websocket_tls*.cpp).
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/server/websocket_channel.hpp"

namespace cvm::http::ws {
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
}  // namespace cvm::http::ws
