#include "core/notices/websocket_manager.hpp"

namespace cvm {

WebSocketManager& WebSocketManager::instance() {
  static WebSocketManager manager;
  return manager;
}

void WebSocketManager::initialize(std::shared_ptr<http::WebSocketChannel> channel) {
  std::erase_if(channels_, [](const auto& c) { return !c->isOpen(); });
  channels_.push_back(std::move(channel));
}

void WebSocketManager::sendMessage(std::string text) {
  // When the newest socket has closed (a reloaded tab), the next newest that is open takes over,
  // so a notice is not lost while the browser still listens.
  std::erase_if(channels_, [](const auto& c) { return !c->isOpen(); });
  if (!channels_.empty()) channels_.back()->sendText(std::move(text));
}

}  // namespace cvm
