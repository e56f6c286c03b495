/*
 * Listens on one port, answers requests that carry no Digest login with a 401, and plays the
 * configured fault on the first one that does. The constructor opens the listener and starts the
 * accept loop, which starts a coroutine for each connection; that coroutine repeats the login
 * exchange until it hands over to the fault. The coroutines and stop() share the socket list and
 * the stopped flag without a lock, so stop() must run on the executor's thread.
 */
#include "support/faulty_camera.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <list>
#include <random>

namespace cvm::bench {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A multiple of the 64 KiB chunk written below, so 16384 writes send exactly the declared length.
constexpr std::uint64_t kHugeBody = std::uint64_t(1) << 30;

}  // namespace

const char* faultName(CameraFault fault) {
  switch (fault) {
    case CameraFault::hang: return "hang";
    case CameraFault::reset: return "reset mid-reply";
    case CameraFault::garbage: return "garbage";
    case CameraFault::hugeBody: return "1 GiB body";
    case CameraFault::drip: return "drip (1 byte/s)";
  }
  return "?";
}

// Must be held by a shared_ptr: both coroutines take shared_from_this() to keep this state alive
// while they are suspended.
struct FaultyCamera::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, CameraFault f) : acceptor(ex), fault(f) {}
  tcp::acceptor acceptor;
  CameraFault fault;
  // Holding the sockets here keeps a connection open after its coroutine returns, and lets stop()
  // reach it.
  std::list<std::shared_ptr<tcp::socket>> sockets;  // on the executor's thread only
  bool stopped = false;

  Task<void> accept() {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor ends the wait with an error; the flag catches a connection accepted
      // just before stop() ran but delivered after it.
      if (ec || stopped) co_return;
      auto socket = std::make_shared<tcp::socket>(std::move(s));
      sockets.push_back(socket);
      asio::co_spawn(acceptor.get_executor(), serve(socket), asio::detached);
    }
  }

  Task<void> serve(std::shared_ptr<tcp::socket> socket) {
    auto self = shared_from_this();
    try {
      std::string buffer;
      for (;;) {
        // n counts up to and including the blank line; bytes read beyond it stay in buffer as the
        // start of the body or of the next request.
        const std::size_t n = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
        std::string head = buffer.substr(0, n);
        buffer.erase(0, n);
        for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
        // A request body, if any, is read and dropped.
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          // 17 is the length of the searched text with its line break. With a length of 10 and 4
          // bytes already buffered, the loop reads until at least 10 are there; only those 10 are
          // dropped.
          std::size_t length = std::stoull(head.substr(at + 17));
          while (buffer.size() < length) {
            char scratch[65536];
            const std::size_t got = co_await socket->async_read_some(asio::buffer(scratch), asio::use_awaitable);
            buffer.append(scratch, got);
          }
          buffer.erase(0, length);
        }
        // Only the scheme is looked at, not the digest, so any Digest login brings on the fault.
        if (head.find("\r\nauthorization: digest ") == std::string::npos) {
          static const std::string challenge =
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"FaultyCamera\", qop=\"auth\", "
              "nonce=\"6b1d0f3e2a\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n";
          co_await asio::async_write(*socket, asio::buffer(challenge), asio::use_awaitable);
          continue;
        }
        co_await misbehave(*socket);
        co_return;
      }
    } catch (const std::exception&) {
      // the program closed the connection, or stop() did
    }
  }

  Task<void> misbehave(tcp::socket& socket) {
    auto ex = co_await asio::this_coro::executor;
    switch (fault) {
      case CameraFault::hang: {
        boost::system::error_code ec;
        // Ends when the program closes the connection: a read fails then.
        char one;
        co_await socket.async_read_some(asio::buffer(&one, 1), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      case CameraFault::reset: {
        // The body stops after 15 of the 4096 declared bytes, so the client is still waiting for
        // more when the reset comes.
        const std::string part = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4096\r\n\r\nSystem.Friendly";
        co_await asio::async_write(socket, asio::buffer(part), asio::use_awaitable);
        socket.set_option(asio::socket_base::linger(true, 0));  // close sends a reset
        socket.close();
        co_return;
      }
      case CameraFault::garbage: {
        std::string noise(4096, '\0');
        // The fixed seed gives every connection the same bytes, so runs can be compared.
        std::mt19937 random(7);
        for (char& c : noise) c = char(random());
        co_await asio::async_write(socket, asio::buffer(noise), asio::use_awaitable);
        socket.shutdown(tcp::socket::shutdown_both);
        socket.close();
        co_return;
      }
      case CameraFault::hugeBody: {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(kHugeBody) + "\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
        const std::string chunk(std::size_t(1) << 16, 'x');
        for (std::uint64_t sent = 0; sent < kHugeBody; sent += chunk.size())
          co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
        co_return;
      }
      case CameraFault::drip: {
        // 89 bytes with head and body, so the whole reply takes about a minute and a half.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n\r\nSystem.FriendlyName=cam\n";
        asio::steady_timer second(ex);
        for (char c : reply) {
          co_await asio::async_write(socket, asio::buffer(&c, 1), asio::use_awaitable);
          second.expires_after(1s);
          co_await second.async_wait(asio::use_awaitable);
        }
        co_return;
      }
    }
  }
};

FaultyCamera::FaultyCamera(asio::any_io_executor ex, const std::string& address, unsigned short port, CameraFault fault)
    : impl_(std::make_shared<Impl>(ex, fault)) {
  // Opened and bound here rather than in the coroutine, so that a failure throws to the caller.
  const tcp::endpoint at(asio::ip::make_address(address), port);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  asio::co_spawn(ex, impl_->accept(), asio::detached);
}

FaultyCamera::~FaultyCamera() = default;

// Closing a socket fails its pending read or write, which ends its coroutine. The calls that take
// ec do not throw.
void FaultyCamera::stop() {
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& s : impl_->sockets) s->close(ec);
  impl_->sockets.clear();
}

}  // namespace cvm::bench
