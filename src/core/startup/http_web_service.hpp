#pragma once
// The notice window's WebService over the real httpWebServer.
#include <memory>

#include "core/server/web_server.hpp"
#include "core/startup/notice_window.hpp"

namespace cvm {

class HttpWebService : public WebService {
 public:
  Task<void> startServer() override { co_await server_.startServer(); }
  Task<void> restart() override { co_await server_.restart(); }
  Task<void> stop() override {
    if (server_.running()) co_await server_.stopServer();
  }

 private:
  httpWebServer server_;  // made with its first-start flag set
};

inline std::unique_ptr<WebService> makeHttpWebService() { return std::make_unique<HttpWebService>(); }

}  // namespace cvm
