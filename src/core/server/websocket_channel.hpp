#pragma once
// The notice channel's byte stream. Beast's WebSocket code, the heaviest of the server to compile,
// is compiled once (websocket_channel.cpp) over ByteStream, a stream that forwards its reads and writes
// to either transport; each transport's unit (websocket_plain.cpp, websocket_tls.cpp) compiles only
// those two operations for its own stream.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <memory>

#include "core/server/websocket_session.hpp"

namespace cvm::http::ws {

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // One transport: a stream that reads and writes some bytes, and a socket to close.
  struct Transport {
    virtual ~Transport() = default;
    virtual void readSome(asio::mutable_buffer buffer, Handler handler) = 0;
    virtual void writeSome(asio::const_buffer buffer, Handler handler) = 0;
    virtual void close() = 0;
  };

  ByteStream(executor_type ex, std::unique_ptr<Transport> transport)
      : ex_(std::move(ex)), transport_(std::move(transport)) {}

  executor_type get_executor() const noexcept { return ex_; }

  // Reads into, and writes from, the first buffer of the sequence that is not empty: "some" bytes.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { transport_->readSome(b, std::move(handler)); }, token,
        first<asio::mutable_buffer>(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { transport_->writeSome(b, std::move(handler)); }, token,
        first<asio::const_buffer>(buffers));
  }
  void close() { transport_->close(); }

 private:
  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer b(*it); b.size() > 0) return b;
    return Buffer();
  }

  executor_type ex_;
  std::unique_ptr<Transport> transport_;
};

// What a WebSocket timeout or failure does to the stream: the connection is cut.
inline void beast_close_socket(ByteStream& stream) { stream.close(); }

// The WebSocket close handshake's end: the connection is cut (no TLS close_notify is awaited).
inline void teardown(boost::beast::role_type, ByteStream& stream, boost::beast::error_code& ec) {
  stream.close();
  ec = {};
}
template <class Handler>
void async_teardown(boost::beast::role_type, ByteStream& stream, Handler&& handler) {
  stream.close();
  asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(boost::beast::error_code()); });
}

// A transport over one of the server's streams.
template <class Stream>
struct StreamTransport : ByteStream::Transport {
  explicit StreamTransport(Stream&& s) : stream(std::move(s)) {}
  void readSome(asio::mutable_buffer buffer, ByteStream::Handler handler) override {
    stream.async_read_some(buffer, resume(std::move(handler)));
  }
  void writeSome(asio::const_buffer buffer, ByteStream::Handler handler) override {
    stream.async_write_some(buffer, resume(std::move(handler)));
  }
  // The erased handler, completed on the stream's own executor (Beast's streams do not take one whose
  // executor is erased as well).
  auto resume(ByteStream::Handler handler) {
    return asio::bind_executor(stream.get_executor(), [h = std::move(handler)](boost::system::error_code ec,
                                                                               std::size_t n) mutable {
      std::move(h)(ec, n);
    });
  }
  void close() override {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(stream).socket().close(ec);
  }
  Stream stream;
};

// Hands the stream over to a WebSocket channel (see upgradeToWebSocket).
template <class Stream>
Task<void> runOver(std::shared_ptr<ServerCore> core, Stream stream, Request request, std::shared_ptr<Connection> conn) {
  auto transport = std::make_unique<StreamTransport<Stream>>(std::move(stream));
  // The connection's socket now lives in the transport.
  conn->socket = &boost::beast::get_lowest_layer(transport->stream).socket();
  auto ex = transport->stream.get_executor();
  return runChannel(std::move(core), ByteStream(std::move(ex), std::move(transport)), std::move(request), std::move(conn));
}

}  // namespace cvm::http::ws
