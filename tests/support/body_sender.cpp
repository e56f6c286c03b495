#include "support/body_sender.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace cvm::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class Stream>
EarlyReply exchange(asio::io_context& io, Stream& stream, const std::string& head, std::function<std::string()> next) {
  EarlyReply out;
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(head), ec);
  if (ec) return out;
  std::array<char, 16384> in;
  std::function<void()> readMore = [&] {
    stream.async_read_some(asio::buffer(in), [&](boost::system::error_code e, std::size_t n) {
      // Only completed writes are counted in sent, so a piece still on its way when the first
      // reply bytes arrive is left out.
      if (n > 0 && out.text.empty()) out.sentBeforeReply = out.sent;
      out.text.append(in.data(), n);
      if (!e) readMore();
    });
  };
  std::string piece;
  std::function<void()> writeMore = [&] {
    piece = next();
    if (piece.empty()) return;
    // The write only refers to the bytes of piece, so the string lives outside this lambda and is
    // replaced only after the previous write has completed.
    asio::async_write(stream, asio::buffer(piece), [&](boost::system::error_code e, std::size_t n) {
      out.sent += n;
      if (!e) writeMore();
    });
  };
  readMore();
  writeMore();
  io.run_for(std::chrono::seconds(60));
  return out;
}

}  // namespace

EarlyReply sendWhileReading(unsigned short port, const std::string& head, std::function<std::string()> next, bool tls) {
  asio::io_context io;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  if (!tls) {
    tcp::socket socket(io);
    socket.connect(server);
    return exchange(io, socket, head, std::move(next));
  }
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect(server);
  stream.handshake(asio::ssl::stream_base::client);
  return exchange(io, stream, head, std::move(next));
}

std::function<std::string()> bodyOf(std::string start, std::uint64_t length) {
  auto left = std::make_shared<std::uint64_t>(length);
  auto first = std::make_shared<std::string>(std::move(start));
  return [left, first]() -> std::string {
    std::string piece = std::move(*first);
    first->clear();
    // With an empty start and a length of 100000 the pieces are 65536 and 34464 bytes, then an
    // empty one that ends the body.
    if (piece.empty()) piece.assign(std::size_t(std::min<std::uint64_t>(*left, 65536)), 'f');
    if (piece.size() > *left) piece.resize(std::size_t(*left));
    *left -= piece.size();
    return piece;
  };
}

}  // namespace cvm::test
