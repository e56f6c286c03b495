#pragma once
// A text message channel of one upgraded WebSocket connection; the web server makes them, the
// notice sender writes to them.
#include <string>

namespace cvm::http {

class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;
  // Queues one text frame; dropped silently when the connection has closed.
  virtual void sendText(std::string text) = 0;
  virtual bool isOpen() const = 0;
  virtual void close() = 0;
};

}  // namespace cvm::http
