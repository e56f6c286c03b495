#pragma once
// A stand-in for the media relay's WebRTC endpoint: WHEP POST answers 201 with a Location inside the
// relay, "/gzip" answers a gzip-encoded body, "/chunked" a chunked one, and every other request gets
// an echo of the method, target and headers it arrived with (as JSON).
#include <memory>
#include <string>
#include <vector>

#include "core/routes/request.hpp"
#include "core/server/http_server.hpp"

namespace cvm::test {

class FakeRelay {
 public:
  // Listens on 127.0.0.1 and a free port; call on the loop.
  FakeRelay();
  std::string endpoint() const;  // "http://127.0.0.1:<port>"
  Task<void> stop() { return server_->stop(); }
  const std::vector<Request>& received() const { return received_; }

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::vector<Request> received_;
};

std::string gzipText(const std::string& text);

}  // namespace cvm::test
