#pragma once
// Holds the browser's WebSockets and sends notices on the newest one that is still open.
#include <memory>
#include <string>
#include <vector>

#include "core/notices/websocket_channel.hpp"
#include "util/json.hpp"

namespace cvm {

class WebSocketManager {
 public:
  static WebSocketManager& instance();

  // Makes the channel the current one. Older channels stay open and get no notices while a newer
  // one is open.
  void initialize(std::shared_ptr<http::WebSocketChannel> channel);
  // One text frame on the newest open channel; nothing when none is open.
  void sendMessage(std::string text);
  // Convenience for JSON notices.
  static void send(const Json& notice) { instance().sendMessage(dumpJson(notice)); }

 private:
  std::vector<std::shared_ptr<http::WebSocketChannel>> channels_;  // oldest first
};

}  // namespace cvm
