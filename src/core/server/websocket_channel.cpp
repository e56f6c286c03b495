/*
 * Runs one WebSocket connection that pushes texts to the browser. runChannel builds the channel,
 * and run answers the handshake, hands the channel to onOpen, then reads until the connection
 * ends. sendText queues texts, and a separate writeLoop, started on demand, sends them in order.
 * The queue and the two flags have no lock, so calls must not overlap with the coroutines on the
 * stream's executor.
 */
#include "core/server/websocket_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

namespace cvm::http::ws {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
// Errors come back as values beside the result, so a closed connection ends a loop without an
// exception.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

class WsChannel : public WebSocketChannel, public std::enable_shared_from_this<WsChannel> {
 public:
  WsChannel(ByteStream&& s, std::shared_ptr<Connection> conn) : ws_(std::move(s)), conn_(std::move(conn)) {}

  void sendText(std::string text) override {
    if (!open_) return;
    queue_.push_back(std::move(text));
    if (!writing_) {
      // Set before the loop first runs, so a second sendText cannot start another one: Beast
      // allows one async_write at a time.
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), writeLoop(shared_from_this()), asio::detached);
    }
  }
  bool isOpen() const override { return open_; }
  void close() override {
    // Cleared first, so sendText drops new texts and writeLoop stops after its current write.
    open_ = false;
    conn_->cut();
  }

  Task<void> run(const Request& request, const std::function<void(std::shared_ptr<WebSocketChannel>)>& onOpen) {
    const bool accepted = co_await accept(request);
    if (!accepted) co_return;
    // Must precede onOpen, or texts sent from that callback would be dropped.
    open_ = true;
    if (onOpen) onOpen(shared_from_this());
    co_await readUntilClosed();
    // Closed by the browser or cut: release the socket now, not at the next notice.
    close();
  }

 private:
  // Answers the opening handshake (101); false when it failed.
  Task<bool> accept(const Request& request) {
    // The notice socket may stay silent for hours: no idle limit, no pings.
    websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(bhttp::field::server, "Corvane");
    }));
    // The server has already read the request head from the stream, so Beast gets a rebuilt copy
    // instead of reading it again.
    bhttp::request<bhttp::empty_body> handshake;
    handshake.method_string(request.method);
    handshake.target(request.target);
    handshake.version(static_cast<int>(request.version));
    for (const auto& [name, value] : request.headers.items()) handshake.insert(name, value);
    auto [ec] = co_await ws_.async_accept(handshake, tuple_awaitable);
    if (!ec) ws_.text(true);
    co_return !ec;
  }

  // What the browser sends is read and ignored, until the connection ends.
  Task<void> readUntilClosed() {
    beast::flat_buffer buffer;
    for (;;) {
      // Reading is needed even though the data is ignored: Beast answers pings and close frames
      // during a read.
      auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
      if (ec) break;
      buffer.consume(buffer.size());
    }
  }

  static Task<void> writeLoop(std::shared_ptr<WsChannel> self) {
    while (!self->queue_.empty() && self->open_) {
      // Moved to a local because the buffer must stay alive during the write, while sendText may
      // change the queue.
      std::string text = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), tuple_awaitable);
      if (ec) {
        self->close();
        break;
      }
    }
    // Drops what a close left unsent. Nothing suspends between the loop's last check and the
    // flag's reset, so no text is stranded in the queue.
    self->queue_.clear();
    self->writing_ = false;
  }

  websocket::stream<ByteStream> ws_;
  std::shared_ptr<Connection> conn_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool open_ = false;
};

}  // namespace

// request is taken by value: run only refers to it, and this coroutine's frame keeps it alive.
Task<void> runChannel(std::shared_ptr<ServerCore> core, ByteStream stream, Request request,
                      std::shared_ptr<Connection> conn) {
  auto channel = std::make_shared<WsChannel>(std::move(stream), std::move(conn));
  co_await channel->run(request, core->options.onWebSocket);
}

}  // namespace cvm::http::ws
