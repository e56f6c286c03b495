/*
 * Runs two small HTTP servers on the process loop. One picks a canned answer by path or echoes the
 * request, and the other keeps path configurations in a JSON object that add and patch requests
 * change. Both handlers record a request before answering it, so refused ones are seen as well.
 * They use their members without a lock, on the loop that runs them.
 */
#include "support/fake_relay.hpp"

#include <zlib.h>

#include <stdexcept>

namespace cvm::test {

// Compresses the whole text in one call. Adding 16 to the window bits makes zlib write a gzip
// header and trailer in place of its own format.
std::string gzipText(const std::string& text) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the largest size the output can need, so a single deflate with Z_FINISH
  // completes; the string is cut to the bytes written afterwards.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

FakeRelay::FakeRelay() {
  server_ = std::make_unique<http::HttpServer>(
      loop().get_executor(),
      [this](Request& r) -> Task<Reply> {
        received_.push_back(r);
        if (r.method == "POST" && r.path.ends_with("whep")) {
          Reply reply = Reply::bytes(201, "v=0\r\n", "application/sdp");
          // A POST to "cam/whep" gets a Location ending in "/cam/whep/session-1".
          reply.headers.add("Location", endpoint() + "/" + r.path + "/session-1");
          co_return reply;
        }
        if (r.path == "gzip") {
          Reply reply = Reply::bytes(200, gzipText("decoded text"), "text/plain");
          reply.headers.add("Content-Encoding", "gzip");
          co_return reply;
        }
        if (r.path == "chunked") {
          Reply reply = Reply::bytes(200, "chunked body", "text/plain");
          reply.headers.add("Transfer-Encoding", "chunked");
          co_return reply;
        }
        Json headers = Json::object();
        // A header name that occurs twice keeps its last value in the echo.
        for (const auto& [k, v] : r.headers.items()) headers[k] = v;
        co_return Reply::json({{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
      },
      http::ServerOptions{});
  // Port 0 lets the system choose, so endpoint() is meaningful only after this call.
  server_->listen("127.0.0.1", 0);
}

std::string FakeRelay::endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

FakeRelayControl::FakeRelayControl() {
  server_ = std::make_unique<http::HttpServer>(
      loop().get_executor(),
      [this](Request& r) -> Task<Reply> {
        received_.push_back({r.method, r.target, std::string(r.headers.get("Content-Type").value_or("")), r.body});
        // A forced answer comes before any handling, so the stored paths do not change.
        if (forced_) co_return Reply::bytes(forced_->first, forced_->second, "application/json");
        constexpr std::string_view add = "v3/config/paths/add/", patch = "v3/config/paths/patch/";
        // With exceptions off, bad JSON gives a discarded value, which is not an object and so
        // ends in the 400.
        Json body = Json::parse(r.body, nullptr, false);
        if (!body.is_object()) co_return Reply::json({{"error", "invalid body"}}, 400);
        if (r.method == "POST" && r.path.starts_with(add)) {
          std::string name = r.path.substr(add.size());
          if (paths_.contains(name)) co_return Reply::json({{"error", "path already exists"}}, 400);
          paths_[name] = body;
          co_return Reply::bytes(200, "", "text/plain");
        }
        if (r.method == "PATCH" && r.path.starts_with(patch)) {
          std::string name = r.path.substr(patch.size());
          if (!paths_.contains(name)) co_return Reply::json({{"error", "path not found"}}, 404);
          // Merges the top level only: {"a":1,"b":2} patched with {"b":3} keeps a, while a nested
          // object is replaced whole.
          for (auto& [k, v] : body.items()) paths_[name][k] = v;
          co_return Reply::bytes(200, "", "text/plain");
        }
        co_return Reply::json({{"error", "not found"}}, 404);
      },
      http::ServerOptions{});
  server_->listen("127.0.0.1", 0);
}

std::string FakeRelayControl::endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

Json FakeRelayControl::path(const std::string& name) const { return paths_.contains(name) ? paths_.at(name) : Json(); }

}  // namespace cvm::test
