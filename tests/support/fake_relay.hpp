#pragma once
// A stand-in for the media relay's WebRTC endpoint: WHEP POST answers 201 with a Location inside the
// relay, "/gzip" answers a gzip-encoded body, "/chunked" a chunked one, and every other request gets
// an echo of the method, target and headers it arrived with (as JSON).
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/routes/request.hpp"
#include "util/json.hpp"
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

// A stand-in for the relay's control interface: POST /v3/config/paths/add/<path> adds a path (400
// "path already exists" when it is there), PATCH /v3/config/paths/patch/<path> merges the body's
// members into it (404 "path not found" when it is not). A forced status answers every request.
class FakeRelayControl {
 public:
  // Listens on 127.0.0.1 and a free port; call on the loop.
  FakeRelayControl();
  std::string endpoint() const;  // "http://127.0.0.1:<port>"
  Task<void> stop() { return server_->stop(); }

  struct Received {
    std::string method, target, contentType, body;
  };
  const std::vector<Received>& received() const { return received_; }
  // The configuration of a path ("webrtc/<name>"), null when it is not there.
  Json path(const std::string& name) const;
  void forceStatus(unsigned status, std::string body = "{}") { forced_ = {status, std::move(body)}; }

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::vector<Received> received_;
  Json paths_ = Json::object();
  std::optional<std::pair<unsigned, std::string>> forced_;
};

}  // namespace cvm::test
