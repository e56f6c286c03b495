#include "core/server/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "support/loop_thread.hpp"
#include "support/raw_http.hpp"

namespace cvm::test {
namespace {

struct ServerFixture : ::testing::Test {
  LoopThread loopThread;
  std::unique_ptr<http::HttpServer> server;
  std::vector<std::string> failures;
  std::shared_ptr<http::WebSocketChannel> channel;

  void start(http::ServerOptions options = {}) {
    options.onHandlerFailure = [this](const Request& r, std::exception_ptr) { failures.push_back(r.target); };
    options.isWebSocketPath = [](const Request& r) { return r.path.starts_with("ws"); };
    options.onWebSocket = [this](std::shared_ptr<http::WebSocketChannel> c) { channel = c; };
    loopThread.onLoop([&]() -> Task<void> {
      server = std::make_unique<http::HttpServer>(
          loop().get_executor(),
          [](Request& r) -> Task<Reply> {
            if (r.path == "boom") throw std::runtime_error("boom");
            if (r.path == "drop") throw http::DropConnection{};
            if (r.path == "chunked") {
              Reply reply = Reply::text(200, "chunk body");
              reply.headers.add("Transfer-Encoding", "chunked");
              co_return reply;
            }
            co_return Reply::text(200, r.method + " " + r.path + "?" + r.query + " " + std::to_string(r.body.size()));
          },
          std::move(options));
      server->listen("127.0.0.1", 0);
      co_return;
    }());
  }
  void TearDown() override {
    if (server) loopThread.onLoop(server->stop());
    loopThread.onLoop([&]() -> Task<void> { server.reset(); channel.reset(); co_return; }());
  }
  unsigned short port() const { return server->port(); }
};

TEST_F(ServerFixture, AnswersGetAndHeadAlike) {
  start();
  auto get = request(port(), "GET", "/a/b?x=1");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "GET a/b?x=1 0");
  auto head = parseReply(rawExchange("127.0.0.1", port(), "HEAD /a/b?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(std::string("HEAD a/b?x=1 0").size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(ServerFixture, HandlerFailureIsPlainText500AndServingGoesOn) {
  start();
  auto r = request(port(), "GET", "/boom?password=x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_EQ(failures, std::vector<std::string>{"/boom?password=x"});
  EXPECT_EQ(request(port(), "GET", "/ok").status, 200);
}

TEST_F(ServerFixture, RefusesBadInputWithClear4xx) {
  http::ServerOptions options;
  options.bodyLimit = 1024;
  start(options);
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 16384, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    auto reply = parseReply(rawExchange("127.0.0.1", port(), c.bytes));
    EXPECT_EQ(reply.status, c.status) << c.bytes.substr(0, 40);
  }
  // A request line and headers of almost 1 MiB are fine (templates travel in the query).
  auto big = request(port(), "GET", "/q?t=" + std::string(1000000, 'x'));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(request(port(), "POST", "/p", "", std::string(1024, 'c')).body, "POST p? 1024");
}

TEST_F(ServerFixture, DropAndChunkedReplies) {
  start();
  EXPECT_EQ(rawExchange("127.0.0.1", port(), "GET /drop HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  auto raw = rawExchange("127.0.0.1", port(), "GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(parseReply(raw).body, "chunk body");
}

TEST_F(ServerFixture, WebSocketHandshakeRefusals) {
  start();
  const std::string ok = "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n";
  struct Case {
    std::string requestLine, headers;
    int status;
    std::string text;
  } cases[] = {
      {"GET /wsx.js HTTP/1.1", "", 404, "Only WebSocket connections are supported."},
      {"POST /ws HTTP/1.1", ok + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n", 404,
       "Only WebSocket connections are supported."},
      {"GET /ws HTTP/1.1", ok + "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: x\r\n", 404,
       "Only WebSocket connections are supported."},
      {"GET /ws HTTP/1.1", ok + "Sec-WebSocket-Key: x\r\n", 400,
       "Invalid WebSocket upgrade request: missing Sec-WebSocket-Version header."},
      {"GET /ws HTTP/1.0", ok + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n", 400,
       "Invalid WebSocket upgrade request: unexpected HTTP version \"1.0\"."},
      {"GET /ws HTTP/1.1", ok + "Sec-WebSocket-Version: 13\r\n", 400,
       "Invalid WebSocket upgrade request: missing Sec-WebSocket-Key header."},
  };
  for (const auto& c : cases) {
    auto reply = parseReply(rawExchange("127.0.0.1", port(), c.requestLine + "\r\nHost: x\r\n" + c.headers + "Connection: close\r\n\r\n"));
    EXPECT_EQ(reply.status, c.status) << c.requestLine << " " << c.headers;
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
    EXPECT_EQ(reply.headers["content-type"], "text/html");
  }
}

}  // namespace
}  // namespace cvm::test
