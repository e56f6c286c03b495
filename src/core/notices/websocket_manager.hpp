#pragma once
// Holds the browser's most recently opened WebSocket and sends notices on it.
#include <memory>
#include <string>

#include "core/server/http_server.hpp"

namespace cvm {

class WebSocketManager {
 public:
  static WebSocketManager& instance();

  // Makes the channel the current one. The previous channel stays open but gets no more notices.
  void initialize(std::shared_ptr<http::WebSocketChannel> channel);
  // One text frame on the current channel; nothing when there is none or it has closed.
  void sendMessage(std::string text);
  // Convenience for JSON notices.
  static void send(const Json& notice) { instance().sendMessage(dumpJson(notice)); }

 private:
  std::shared_ptr<http::WebSocketChannel> current_;
};

}  // namespace cvm
