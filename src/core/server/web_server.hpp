#pragma once
// The local web service (`httpWebServer`): reads port and scheme from the settings, loads the TLS
// files, probes the port, binds 127.0.0.1, opens the browser, opens the record stores on the first
// successful start and then fills a fresh route table. Start-up failures are shown as toasts and fired
// as NewOrderEvent messages on the event bus.
#include <memory>
#include <optional>
#include <string>

#include "util/runtime.hpp"

namespace cvm {

class httpWebServer {
 public:
  httpWebServer();
  ~httpWebServer();

  Task<void> startServer();
  Task<void> stopServer();
  // stopServer, then startServer once the stop has completed.
  Task<void> restart();

  // The port a start uses for the stored "port": 8084 when absent or outside 1 to 65535. The notice
  // window shows the same.
  static unsigned short portToServe(std::optional<int> stored);
  static Task<bool> isPortAvailable(unsigned short port);
  static Task<void> reDirect(std::string url);

  bool running() const;
  unsigned short boundPort() const;   // 0 when not running
  std::string origin() const;         // "<scheme>://localhost:<port>" of the running start
  bool firstStart() const { return firstStart_; }

 private:
  struct Running;
  std::unique_ptr<Running> running_;
  bool firstStart_ = true;
};

}  // namespace cvm
