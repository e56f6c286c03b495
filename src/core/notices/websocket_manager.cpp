#include "core/notices/websocket_manager.hpp"

namespace cvm {

WebSocketManager& WebSocketManager::instance() {
  static WebSocketManager manager;
  return manager;
}

void WebSocketManager::initialize(std::shared_ptr<http::WebSocketChannel> channel) {
  // The current channel is never cleared: after the newest socket closes, notices are dropped even
  // while an older one is still open.
  current_ = std::move(channel);
}

void WebSocketManager::sendMessage(std::string text) {
  if (current_ && current_->isOpen()) current_->sendText(std::move(text));
}

}  // namespace cvm
