#include "core/server/http_server.hpp"
#include "core/server/multipart.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "core/server/form_receiver.hpp"
#include "support/body_sender.hpp"
#include "support/loop_thread.hpp"
#include "support/raw_http.hpp"

namespace cvm::test {
namespace {

// What the handler of /until-gone saw: whether its client left while it waited.
std::atomic<bool> clientLeft{false}, untilGoneDone{false};

// A blocking loopback client that keeps its connection.
struct Client {
  int fd = -1;
  explicit Client(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) const { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives within the time, up to the peer's close; "" and closed() once it has closed.
  std::string read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    std::optional<std::size_t> expected;  // the length of the whole reply, once its head says it
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return out;
      char buf[4096];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        peerClosed = true;
        return out;
      }
      out.append(buf, std::size_t(n));
      const auto headEnd = out.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      if (out.starts_with("HTTP/1.1 1")) return out;  // an interim reply or a switch: a head alone
      // The head once: parsing all that has come after every piece would take time that grows with
      // the square of a long body.
      if (!expected) {
        auto head = parseReply(out.substr(0, headEnd + 4));
        if (head.status && head.headers.count("content-length"))
          expected = headEnd + 4 + std::stoul(head.headers["content-length"]);
      }
      if (expected && out.size() >= *expected) return out;
    }
  }
  bool peerClosed = false;
};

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
            if (r.path == "until-gone") {
              asio::steady_timer t(co_await asio::this_coro::executor);
              for (int i = 0; i < 50 && !r.clientGone(); ++i) {
                t.expires_after(std::chrono::milliseconds(20));
                co_await t.async_wait(asio::use_awaitable);
              }
              clientLeft = r.clientGone();
              untilGoneDone = true;
              co_return Reply::text(200, "stayed");
            }
            if (r.path == "form") {
              if (!r.form) co_return Reply::text(200, "no form");
              if (r.form->error) co_return Reply::text(200, "error: " + *r.form->error);
              std::string text;
              for (const auto& part : r.form->parts) {
                text += part.name + "=";
                if (part.file) {
                  std::ifstream in(part.file->path, std::ios::binary);
                  text += std::string(std::istreambuf_iterator<char>(in), {}) + "(file)";
                } else {
                  text += part.data;
                }
                text += ";";
              }
              co_return Reply::text(200, text);
            }
            // Replies whose head cannot be written: a field of 64 KiB or more, a status beyond 999.
            if (r.path == "wide-value") {
              Reply reply = Reply::text(200, "never sent");
              reply.headers.add("Content-Disposition", "attachment; filename=\"" + std::string(66000, 'n') + ".zip\"");
              co_return reply;
            }
            if (r.path == "wide-name") {
              Reply reply = Reply::text(200, "never sent");
              reply.headers.add(std::string(70000, 'h'), "v");
              co_return reply;
            }
            if (r.path == "no-status") co_return Reply::text(1000, "never sent");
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
  // What onHandlerFailure recorded, read on the loop once `n` are there (or after 10 s): a reply that
  // could not be written is reported after the 500 that replaced it has gone out.
  std::vector<std::string> failuresSeen(std::size_t n) {
    std::vector<std::string> seen;
    for (int i = 0; i < 500; ++i) {
      seen = loopThread.onLoop([](const std::vector<std::string>& f) -> Task<std::vector<std::string>> {
        co_return f;
      }(failures));
      if (seen.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }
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

// A handler of a long job learns that its client has closed the connection, and only then.
TEST_F(ServerFixture, AHandlerSeesItsClientLeave) {
  start();
  for (const bool leaves : {true, false}) {
    clientLeft = false;
    untilGoneDone = false;
    Client c(port());
    c.send("GET /until-gone HTTP/1.1\r\nHost: x\r\n\r\n");
    if (leaves) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(std::exchange(c.fd, -1));
    } else {
      EXPECT_NE(c.read().find("stayed"), std::string::npos);
    }
    for (int i = 0; i < 3000 && !untilGoneDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(untilGoneDone) << leaves;
    EXPECT_EQ(clientLeft, leaves);
  }
}

TEST_F(ServerFixture, HandlerFailureIsPlainText500AndServingGoesOn) {
  start();
  auto r = request(port(), "GET", "/boom?password=x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_EQ(failuresSeen(1), std::vector<std::string>{"/boom?password=x"});
  EXPECT_EQ(request(port(), "GET", "/ok").status, 200);
}

// A reply that cannot be written still answers its request, with the plain-text 500 of a failed
// handler, and the connection serves on.
TEST_F(ServerFixture, AReplyThatCannotBeWrittenIsAPlainText500) {
  start();
  const std::vector<std::string> paths = {"/wide-value", "/wide-name", "/no-status"};
  for (const auto& path : paths) {
    auto r = request(port(), "GET", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "Internal Server Error") << path;
    EXPECT_EQ(r.headers.count("content-disposition"), 0u) << path;
  }
  EXPECT_EQ(failuresSeen(paths.size()), paths);
  Client c(port());
  c.send("HEAD /wide-value HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = parseReply(c.read());
  EXPECT_EQ(head.status, 500);
  EXPECT_EQ(head.headers["content-length"], "21");
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parseReply(c.read()).body, "GET ok? 0");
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

// Each request's body is taken by its rule: over the limit is refused before a byte of the body is
// read; a streamed form arrives in pieces and its files are in files of their own, gone after the request.
TEST_F(ServerFixture, BodiesAreTakenByTheirRule) {
  const auto folder = std::filesystem::temp_directory_path() / ("form-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  http::ServerOptions options;
  options.bodyRule = [](const Request& r) {
    if (r.path == "small") return BodyRule{1024};
    if (r.path == "form") return BodyRule::upload(std::size_t(8) << 20);
    return BodyRule{};
  };
  options.uploadFolder = [folder] { return folder; };
  start(options);

  // Only the head is sent: the refusal cannot wait for the body.
  Client early(port());
  early.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(parseReply(early.read()).status, 413);
  auto chunked = parseReply(rawExchange("127.0.0.1", port(), "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                             "400\r\n" + std::string(1024, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(request(port(), "POST", "/small", "", std::string(1024, 'c')).body, "POST small? 1024");

  std::string file(3 << 20, '\0');
  std::mt19937 random(7);
  for (auto& c : file) c = static_cast<char>(random());
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nv\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n" + file +
                           "\r\n--b\r\nContent-Disposition: form-data; name=\"empty\"; filename=\"e\"\r\n\r\n\r\n--b--\r\n";
  const std::string head = "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  Client uploader(port());
  uploader.send(head);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min<std::size_t>(body.size() - at, 1 + random() % 300000);
    uploader.send(body.substr(at, n));
    at += n;
  }
  EXPECT_EQ(parseReply(uploader.read(std::chrono::seconds(60))).body, "note=v;file=" + file + "(file);empty=(file);");

  const std::pair<std::string, std::string> broken[] = {
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\ncut"},
      {"application/json", "{}"},
  };
  EXPECT_EQ(request(port(), "POST", "/form", "Content-Type: " + broken[0].first + "\r\n", broken[0].second).body,
            "error: Unterminated multipart body");
  EXPECT_EQ(request(port(), "POST", "/form", "Content-Type: " + broken[1].first + "\r\n", broken[1].second).body,
            "error: Not multipart/form-data");
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(folder);
}

// A folder of its own for one test's upload files, removed with the object.
struct UploadFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("uploads-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  UploadFolder() { std::filesystem::create_directories(path); }
  ~UploadFolder() { std::filesystem::remove_all(path); }
};

// Takes `bytes` as a form's body: a large one, of which the server should read only the start.
constexpr std::uint64_t kLongBody = 300'000'000;
std::string formHead(const std::string& path, std::uint64_t length, const std::string& extra = "") {
  return "POST /" + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A form that has failed is answered at once: what follows in the body cannot change the answer.
TEST_F(ServerFixture, AFailedFormIsAnsweredWithoutItsRest) {
  UploadFolder folder;
  http::ServerOptions options;
  options.bodyRule = [](const Request&) { return BodyRule::upload(std::size_t(512) << 20); };
  options.uploadFolder = [&folder] { return folder.path; };
  start(options);

  std::string manyParts;
  for (int i = 0; i < 1001; ++i) manyParts += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n";
  // Part heads are held like fields: 100 heads of 12 KiB, each a part without bytes.
  std::string wideHeads;
  for (int i = 0; i < 100; ++i)
    wideHeads += "--b\r\nContent-Disposition: form-data; name=\"h\"\r\nX-Pad: " + std::string(12000, 'p') + "\r\n\r\n\r\n";
  const std::string file = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {manyParts + file, "error: Too many form parts"},
      {"--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string((1 << 20) + 1, 'v'),
       "error: Form fields too large"},
      {wideHeads + file, "error: Form fields too large"},
  };
  for (const auto& [start, answer] : cases) {
    const EarlyReply early = sendWhileReading(port(), formHead("form", kLongBody), bodyOf(start, kLongBody));
    EXPECT_EQ(parseReply(early.text).body, answer);
    EXPECT_LT(early.sentBeforeReply, std::uint64_t(32) << 20) << answer;
    EXPECT_LT(early.sent, kLongBody) << answer;
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

// Fails every write once `allowed` bytes have been written, as a full disk does.
std::atomic<std::size_t> diskRoom{0};
ssize_t writeUntilFull(int fd, const void* bytes, std::size_t size) {
  std::size_t room = diskRoom.load();
  do {
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
  } while (!diskRoom.compare_exchange_weak(room, room - std::min(room, size)));
  return ::write(fd, bytes, std::min(room, size));
}

TEST_F(ServerFixture, AFullDiskEndsTheUploadAtOnceAndSaysSo) {
  UploadFolder folder;
  http::ServerOptions options;
  options.bodyRule = [](const Request& r) {
    // One route answers in a form of its own.
    if (r.query == "own") return BodyRule::upload(std::size_t(512) << 20, nullptr, [](unsigned status, std::string text) {
      return Reply::text(status, "own: " + text);
    });
    return BodyRule::upload(std::size_t(512) << 20);
  };
  options.uploadFolder = [&folder] { return folder.path; };
  start(options);
  const auto restore = FormReceiver::writeFunction();
  FormReceiver::writeFunction() = writeUntilFull;
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a\"\r\n\r\n" +
                           std::string(1 << 20, 'a') + "\r\n--b\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b\"\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"form", R"({"status":false,"error":"Cannot write the upload file: No space left on device"})"},
      {"form?own", "own: Cannot write the upload file: No space left on device"},
  };
  for (const auto& [target, answer] : cases) {
    diskRoom = std::size_t(3) << 20;  // the first file whole, the second in part
    const EarlyReply early = sendWhileReading(port(), formHead(target, kLongBody), bodyOf(body, kLongBody));
    const RawReply reply = parseReply(early.text);
    EXPECT_EQ(reply.status, 507);
    EXPECT_EQ(reply.body, answer);
    EXPECT_LT(early.sentBeforeReply, std::uint64_t(32) << 20);
    // The partial files are gone before the answer, not when the body would have ended.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));
  }
  FormReceiver::writeFunction() = restore;
  const std::string whole = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nbytes\r\n--b--\r\n";
  EXPECT_EQ(request(port(), "POST", "/form", "Content-Type: multipart/form-data; boundary=b\r\n", whole).body,
            "f=bytes(file);");
}

// An upload is compared with the free space at its head, beside those still being received.
TEST_F(ServerFixture, UploadsThatDoNotFitOnDiskAreRefusedAtTheirHead) {
  UploadFolder folder;
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(folder.path.c_str(), &fs), 0);
  const std::uint64_t free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
  constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;
  if (free < 4 * kGiB) GTEST_SKIP() << "needs 4 GiB free in " << folder.path;
  http::ServerOptions options;
  options.bodyLimit = std::size_t(1) << 62;
  options.bodyRule = [](const Request&) { return BodyRule::upload(std::size_t(1) << 62); };
  options.uploadFolder = [&folder] { return folder.path; };
  start(options);

  // One upload that alone fits, held open once the server has taken its head.
  Client held(port());
  held.send(formHead("form", free - kUploadDiskReserve - kGiB, "Expect: 100-continue\r\n"));
  ASSERT_TRUE(held.read().starts_with("HTTP/1.1 100 Continue"));
  for (const std::uint64_t length : {2 * kGiB, free + 1}) {
    Client next(port());
    next.send(formHead("form", length));
    const RawReply reply = parseReply(next.read());
    EXPECT_EQ(reply.status, 507) << length;
    EXPECT_TRUE(reply.body.starts_with(R"({"status":false,"error":"Not enough disk space for the upload: )")) << reply.body;
    EXPECT_NE(reply.body.find(" bytes needed, "), std::string::npos) << reply.body;
  }
}

// Removing an upload of hundreds of megabytes takes a while: a file let go of on the loop is removed
// on the blocking pool.
TEST(ReceivedFileTest, IsRemovedOffTheLoop) {
  UploadFolder folder;
  LoopThread loopThread;
  const auto path = folder.path / "upload";
  std::ofstream(path) << "bytes";
  // Every thread of the blocking pool (four) waits until the file has been let go of.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 4; ++i)
    asio::post(blockingPool(), [released, &waiting] {
      ++waiting;
      released.wait();
    });
  while (waiting < 4) std::this_thread::yield();
  loopThread.onLoop([](std::filesystem::path p) -> Task<void> {
    std::make_shared<ReceivedFile>(std::move(p), 5).reset();
    co_return;
  }(path));
  EXPECT_TRUE(std::filesystem::exists(path));
  release.set_value();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Beast's own parser threw std::length_error for a field of 64 KiB or more, out of reach of the
// session, and the process ended.
TEST_F(ServerFixture, LongHeaderFieldsEndNothing) {
  start();
  const std::string values[] = {"X-Big: " + std::string(70000, 'a'), std::string(70000, 'n') + ": v"};
  for (const auto& field : values) {
    auto reply = parseReply(rawExchange("127.0.0.1", port(), "GET /f HTTP/1.1\r\nHost: x\r\n" + field +
                                                                   "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(reply.status, 200) << field.substr(0, 10);
  }
  EXPECT_EQ(request(port(), "GET", "/ok").status, 200);
}

// A full server makes room by closing the connection that has waited longest for its next request;
// a server out of descriptors waits instead of spinning on accept.
TEST_F(ServerFixture, FullServerMakesRoomAndOutOfDescriptorsDoesNotSpin) {
  http::ServerOptions options;
  options.maxConnections = 2;
  start(options);
  const std::string get = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";
  Client first(port()), second(port());
  first.send(get);
  EXPECT_EQ(parseReply(first.read()).status, 200);
  second.send(get);
  EXPECT_EQ(parseReply(second.read()).status, 200);
  Client third(port());
  third.send(get);
  EXPECT_EQ(parseReply(third.read()).status, 200);
  first.read();  // returns at the close
  EXPECT_TRUE(first.peerClosed);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  rlimit low = old;
  low.rlim_cur = open + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<Client>(port());
    if (c->fd < 0) break;
    waiting.push_back(std::move(c));
  }
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  ::getrusage(RUSAGE_SELF, &after);
  waiting.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), std::chrono::milliseconds(600));
  // Answered soon once descriptors are free again: the pauses stay short however long it lasted (a
  // pause that had grown to a second would hold this request for most of it).
  const auto freed = std::chrono::steady_clock::now();
  EXPECT_EQ(request(port(), "GET", "/ok").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::milliseconds(600));
}

// A browser that closes its notice socket releases the connection at once (no CLOSE-WAIT until the
// next notice).
TEST_F(ServerFixture, ClosedWebSocketIsReleased) {
  start();
  Client ws(port());
  ws.send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_TRUE(ws.read().starts_with("HTTP/1.1 101"));
  ::shutdown(ws.fd, SHUT_WR);
  ws.read();
  EXPECT_TRUE(ws.peerClosed);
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
