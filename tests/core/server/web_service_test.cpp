// The web service end to end: settings, access check, cross-origin headers, dispatch, routes.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>

#include "util/console.hpp"
#include "core/notices/event_bus.hpp"
#include "core/server/dispatcher.hpp"
#include "core/server/relay_proxy.hpp"
#include "core/server/web_server.hpp"
#include "core/notices/websocket_manager.hpp"
#include "core/settings/settings_store.hpp"
#include "app/application.hpp"
#include "core/routes/subsystems.hpp"
#include "platform/paths.hpp"
#include "support/body_sender.hpp"
#include "support/fake_relay.hpp"
#include "support/loop_thread.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include <thread>

namespace cvm::test {
namespace {

// Runs a real httpWebServer on its own loop thread, with a temporary home and asset folder. SetUp
// installs the sinks but starts nothing, so a test can change settings, add files or occupy the
// port before it calls start. Members are destroyed in reverse order, so the loop thread and the
// home outlast the web pointer.
struct WebService : ::testing::Test {
  TempHome home;
  LoopThread loopThread;
  std::unique_ptr<httpWebServer> web;
  std::vector<std::string> toasts, events;
  unsigned short port = freePort();

  void SetUp() override {
    ::setenv("CVM_ASSETS_DIR", (home.path() / "assets").c_str(), 1);
    std::filesystem::create_directories(home.path() / "assets/web");
    std::ofstream(home.path() / "assets/web/index.html") << "<html>home</html>";
    std::ofstream(home.path() / "assets/web/app.js") << "let a;";
    // This is a second file beside app.js, so the fixture needs a file system that tells letter
    // case apart. The two contents differ to show which one was served.
    std::ofstream(home.path() / "assets/web/app.JS") << "let b;";
    std::ofstream(home.path() / "assets/web/favicon.ico") << "ico";
    std::ofstream(home.path() / "secret.txt") << "secret";
    // The link lies inside the served folder but its target does not, so a check of the request
    // path alone would let it through.
    std::filesystem::create_symlink(home.path() / "secret.txt", home.path() / "assets/web/outside.txt");
    // Both callbacks capture this and append to the fixture's vectors, so TearDown has to remove
    // them before the fixture is destroyed.
    ToastSink::setSink([this](const Toast& t) { toasts.push_back(t.text); });
    eventId = EventBus::instance().listen([this](const NewOrderEvent& e) { events.push_back(e.message); });
  }
  void TearDown() override {
    // A test may leave web unset, or set but not running after a failed start, so both are checked
    // before stopping.
    if (web && web->running()) loopThread.onLoop(web->stopServer());
    // The server is destroyed on the loop thread, where it was also made. The closure is a
    // temporary that the coroutine still refers to; it lasts because onLoop returns only when the
    // task is done.
    loopThread.onLoop([&]() -> Task<void> { web.reset(); co_return; }());
    EventBus::instance().unlisten(eventId);
    ToastSink::setSink(nullptr);
    ::unsetenv("CVM_ASSETS_DIR");
  }
  // Doesn't assert that the server is running, because some tests expect the start to fail. Those
  // that need it check web->running() themselves.
  void start(const std::string& scheme = "http") {
    // Port and scheme reach the server through the settings alone, so they have to be written
    // before startServer runs.
    SettingsStore::instance().writeNow("port", std::to_string(port));
    SettingsStore::instance().writeNow("http_https", scheme);
    loopThread.onLoop([&]() -> Task<void> {
      web = std::make_unique<httpWebServer>();
      co_await web->startServer();
    }());
  }
  RawReply get(const std::string& target, const std::string& headers = "") {
    return request(port, "GET", target, headers);
  }
  int eventId = 0;
};

TEST_F(WebService, ServesRoutesWithCrossOriginHeaders) {
  start();
  ASSERT_TRUE(web->running());
  EXPECT_EQ(toasts.back(), "Server running at http://127.0.0.1:" + std::to_string(port));
  auto r = get("/api/getEulaStatus");
  EXPECT_EQ(r.status, 200);
  // The temporary home starts without saved settings, so the licence answer is still false here;
  // the cases below change it.
  EXPECT_EQ(r.body, R"({"status":true,"eulaStatus":false})");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The allowed origin names localhost, although the toast announces 127.0.0.1.
  EXPECT_EQ(r.headers["access-control-allow-origin"], "http://localhost:" + std::to_string(port));
  EXPECT_EQ(r.headers["access-control-allow-headers"], "Origin, X-Requested-With, Content-Type, Accept, Authorization");
  EXPECT_EQ(r.headers["access-control-allow-methods"], "GET, POST, OPTIONS, PATCH, DELETE");

  // The order matters, since later cases read what earlier ones saved. TRUE is accepted for status
  // but stored as false for isAdvanced, and of two mac values the last is used: cc:dd is set while
  // aa:bb stays false. A missing status gets its own 400, while a missing mac escapes the handler
  // and becomes a 500.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/saveEulaStatus?status=TRUE", 200, R"({"status":true,"saveEula":true})"},
      {"/api/getEulaStatus", 200, R"({"status":true,"eulaStatus":true})"},
      {"/api/saveEulaStatus?status=yes", 200, R"({"status":false,"saveEula":false})"},
      {"/api/saveEulaStatus", 400, "Missing status parameter"},
      {"/api/setIsAdvanced?mac=aa:bb&isAdvanced=TRUE", 200, R"({"mac":"aa:bb","isAdvanced":false})"},
      {"/api/setIsAdvanced?mac=aa:bb&mac=cc:dd&isAdvanced=true", 200, R"({"mac":"cc:dd","isAdvanced":true})"},
      {"/api/getIsAdvanced?mac=cc:dd", 200, R"({"mac":"cc:dd","isAdvanced":true})"},
      {"/api/getIsAdvanced?mac=aa:bb", 200, R"({"mac":"aa:bb","isAdvanced":false})"},
      {"/api/getIsAdvanced", 500, "Internal Server Error"},
      {"/api/testNotification", 200, "successfully Tigger Notification"},
      {"/api/getDataAndTime", 404, "Route not found"},
      {"/api/GetEulaStatus", 404, "Route not found"},
      {"/api/getDataX", 404, "Route not found"},
      {"/api/x/whep", 404, "Route not found"},
      {"/api", 404, "File not found: api"},
      {"/missing.css", 404, "File not found: missing.css"},
      {"/../secret.txt", 404, "File not found: ../secret.txt"},
      {"/%2e%2e/secret.txt", 404, "File not found: %2e%2e/secret.txt"},
      {"/outside.txt", 404, "File not found: outside.txt"},  // a link out of the folder
      {"/./app.js", 200, "let a;"},
      {"/", 200, "<html>home</html>"},
      {"/app.js", 200, "let a;"},
  };
  console::setQuiet(true);
  for (const auto& c : cases) {
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    // Only the failure that escapes a handler goes without the cross-origin headers.
    EXPECT_EQ(reply.headers.count("access-control-allow-origin"), c.status == 500 ? 0u : 1u) << c.target;
  }
  console::setQuiet(false);
  EXPECT_EQ(get("/").headers["content-type"], "text/html");
  EXPECT_EQ(get("/app.js").headers["content-type"], "application/javascript");
  // The type is chosen by the exact extension: JS in capitals isn't known as js and falls back to
  // plain text, as ico does.
  EXPECT_EQ(get("/app.JS").headers["content-type"], "text/plain");
  EXPECT_EQ(get("/favicon.ico").headers["content-type"], "text/plain");
  // A known path with the wrong verb answers 404, not 405.
  EXPECT_EQ(request(port, "POST", "/api/getEulaStatus").status, 404);
  auto echo = request(port, "POST", "/api/postcheck", "", R"({"a":1})");
  EXPECT_EQ(echo.body, R"({"a":1})");
  EXPECT_EQ(echo.headers["content-type"], "application/json");
  // Any path that begins with ws goes to the socket destination, so this is answered there and not
  // as a missing asset.
  EXPECT_EQ(get("/wsx.js").status, 404);
}

TEST_F(WebService, RefusesOtherHostsAndCrossSiteBrowserRequests) {
  start();
  // Sec-Fetch-Site outranks Referer: a foreign Referer passes when the browser says same-origin.
  // Origins must agree in scheme, host and port, under either localhost or 127.0.0.1. The Referer
  // whose port is followed by .evil.example would pass a plain prefix comparison, so the host and
  // port have to be parsed. Static files such as app.js are exempt, but the socket and relay paths
  // are not.
  struct Case {
    std::string target, headers;
    int status;
  } cases[] = {
      {"/api/getEulaStatus", "Origin: http://localhost:" + std::to_string(port) + "\r\n", 200},
      {"/api/getEulaStatus", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n", 200},
      {"/api/getEulaStatus", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"/api/getEulaStatus", "Origin: http://evil.example\r\n", 403},
      {"/api/getEulaStatus", "Origin: https://localhost:" + std::to_string(port) + "\r\n", 403},
      {"/api/getEulaStatus", "Origin: null\r\n", 403},
      {"/api/getEulaStatus", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/api/getDataOnvif", "Sec-Fetch-Site: same-site\r\n", 403},
      {"/ws", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/app.js", "Sec-Fetch-Site: cross-site\r\n", 200},  // the page itself may be linked to
      {"/live/cam1/whep", "Origin: http://evil.example\r\n", 403},  // nor may it start relay sessions
      {"/live/cam1/whep/abc", "Sec-Fetch-Site: cross-site\r\n", 403},
      // A browser without Fetch Metadata still names the page that made the request.
      {"/api/getEulaStatus", "Referer: http://evil.example/page.html\r\n", 403},
      {"/api/getEulaStatus", "Referer: http://localhost:" + std::to_string(port) + ".evil.example/\r\n", 403},
      {"/api/getEulaStatus", "Referer: not a page\r\n", 403},
      {"/ws", "Referer: https://evil.example/\r\n", 403},
      {"/api/getEulaStatus", "Referer: http://localhost:" + std::to_string(port) + "/index.html\r\n", 200},
      {"/api/getEulaStatus", "Referer: http://127.0.0.1:" + std::to_string(port) + "\r\n", 200},
      {"/api/getEulaStatus", "Referer: http://evil.example/\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"/app.js", "Referer: http://evil.example/\r\n", 200},
      {"/api/getEulaStatus", "", 200},  // no browser: curl, scripts
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target, c.headers).status, c.status) << c.target << " " << c.headers;
  // This request carries no browser headers and the right port; it is refused for the name in Host
  // alone.
  auto foreign = parseReply(rawExchange("127.0.0.1", port,
                                        "GET /api/getEulaStatus HTTP/1.1\r\nHost: rebound.example:" +
                                            std::to_string(port) + "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(foreign.status, 403);
}

// Access is decided on the head: a refused request's body is never read (nor held in memory).
TEST_F(WebService, RefusedBodiesAreNotRead) {
  start();
  // Only the head is sent: a server that waited for the body would never answer.
  auto reply = parseReply(rawExchange("127.0.0.1", port,
                                      "POST /api/postcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                                      "Content-Length: 536870000\r\n\r\n",
                                      std::chrono::seconds(30)));
  // The announced length is also far over this route's limit, so getting 403 and not 413 shows
  // that access is decided before size.
  EXPECT_EQ(reply.status, 403);
  // A body longer than its route takes is refused on its head alone (only the head is sent).
  for (const char* target : {"/api/postcheck", "/api/scheduleExport", "/api/nowhere"}) {
    // 1048577 is one byte more than 1 << 20, the default limit.
    auto tooLarge = parseReply(rawExchange("127.0.0.1", port,
                                           std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Content-Length: 1048577\r\n\r\n",
                                           std::chrono::seconds(4)));
    // The unknown path also gets 413, so the size is checked before a route has to be found; the
    // default rule covers it.
    EXPECT_EQ(tooLarge.status, 413) << target;
  }
  // Exactly 1 << 20 = 1048576 bytes still pass, so the limit is inclusive.
  EXPECT_EQ(request(port, "POST", "/api/postcheck", "", std::string(1 << 20, 'x')).status, 200);
}

// Uploads that their query or content type already refuse are answered before their body is read,
// while the client still sends it, and nothing of them is kept.
void expectUploadsAnsweredFromTheirHead(unsigned short port, bool tls) {
  // Far more than socket buffers hold, so a server that read everything before answering would
  // show up in the sent counts below.
  constexpr std::uint64_t kBody = 300'000'000;
  const std::string multipart = "multipart/form-data; boundary=b";
  // Only the opening of the file part is written, with no closing boundary; the refusals must not
  // depend on a complete form.
  const std::string filePart = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.tar\"\r\n\r\n";
  const std::string mac = "mac=02:00:00:AB:CD:EF";
  struct Case {
    std::string target, type;
    int status;
    std::string body;
  };
  // Each case fails on its query or its content type. The third mac decodes to ../x, which must be
  // refused before it could become part of a path. The same missing mac gives 404 with plain text
  // on one route and 500 with JSON on the other.
  const Case cases[] = {
      {"/api/upload?ipaddress=192.0.2.1", multipart, 404, "Exception: All params are mandatory"},
      {"/api/upload?ipaddress=192.0.2.1&" + mac, "application/octet-stream", 404, "Exception"},
      {"/api/upload?ipaddress=192.0.2.1&mac=..%2Fx", multipart, 404, "Invalid MAC address"},
      {"/api/uploadFirmwareUpgrade?ipaddress=192.0.2.1", multipart, 500, R"({"status":false,"error":"Invalid parameter"})"},
      {"/api/uploadFirmwareUpgrade?ipaddress=192.0.2.1&" + mac, "text/plain", 404, "Exception"},
  };
  // Every case once, then the first many times: the answer must reach every client, not most.
  std::vector<const Case*> runs;
  for (const auto& c : cases) runs.push_back(&c);
  // With the five cases above this makes 25 runs. A reply that is lost now and then, for example
  // when a connection is closed with unread data, would slip past a single try.
  for (int i = 0; i < 20; ++i) runs.push_back(&cases[0]);
  for (const Case* c : runs) {
    const std::string head = "POST " + c->target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + c->type +
                             "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    // The client reads while it is still sending; one that sent the whole body first could not
    // notice an early answer.
    const EarlyReply early = sendWhileReading(port, head, bodyOf(filePart, kBody), tls);
    const RawReply reply = parseReply(early.text);
    EXPECT_EQ(reply.status, c->status) << c->target << "\n" << early.text;
    EXPECT_EQ(reply.body, c->body) << c->target;
    // 32 << 20 is 33554432 bytes, about a ninth of the body. It leaves room for data already in
    // flight when the answer was written.
    EXPECT_LT(early.sentBeforeReply, std::uint64_t(32) << 20) << c->target;
    EXPECT_LT(early.sent, kBody) << c->target;
    // is_empty throws on a missing path, so the uploads folder must exist as well as hold nothing.
    EXPECT_TRUE(std::filesystem::is_empty(paths::uploadsDir())) << c->target;
  }
}

// The upload routes are the maintenance subsystem's: the service serves the program's subsystems.
struct WithProgramRoutes {
  // Has to be constructed before start, so that the server is built with these routes.
  WithProgramRoutes() { useSubsystems(programSubsystems()); }
  // The set is shared by the whole process, so it is emptied again for the tests that follow. This
  // runs at the end of the test body, before TearDown stops the server.
  ~WithProgramRoutes() { useSubsystems({}); }
};

TEST_F(WebService, UploadsAreAnsweredFromTheirHead) {
  const WithProgramRoutes routes;
  start();
  expectUploadsAnsweredFromTheirHead(port, false);
}

TEST_F(WebService, UploadsAreAnsweredFromTheirHeadOverTls) {
  const WithProgramRoutes routes;
  start("https");
  expectUploadsAnsweredFromTheirHead(port, true);
}

// Resident memory of this process, which includes the server because it runs on a thread here.
// substr(6) skips the six characters of the label, and stol ignores the blanks before the number
// and the unit after it. Gives 0 when the line isn't found.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The count includes the descriptor that the iterator itself holds open. Both measurements include
// it, so it cancels out in a comparison.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Many spellings of one file ("/./big.js", "/././big.js", ...) share one cached copy and keep no
// descriptor open.
TEST_F(WebService, ManySpellingsOfOneFileShareOneCopy) {
  std::ofstream(home.path() / "assets/web/big.js") << std::string(1 << 20, 'b');
  start();
  ASSERT_EQ(get("/big.js").status, 200);
  // Measured after the first request, so the one legitimate cached copy is already part of the
  // baseline.
  const long rss = residentKiB();
  const std::size_t fds = openDescriptors();
  std::string spelling = "/";
  for (int i = 0; i < 300; ++i) {
    // The path grows by one ./ each round, so all 300 spellings differ.
    spelling += "./";
    // HEAD makes the server resolve the file without sending a megabyte back each time.
    auto head = parseReply(rawExchange("127.0.0.1", port, "HEAD " + spelling + "big.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(head.status, 200) << spelling;
  }
  // Two descriptors of slack allow for connections that are still closing; one kept per spelling
  // would add 300.
  EXPECT_LE(openDescriptors(), fds + 2);
  // A copy per spelling would add about 300 MiB. The bound of 100 MiB lies well below that, with
  // room for ordinary allocator growth.
  EXPECT_LT(residentKiB() - rss, 100 * 1024);
}

// A client that goes away in the middle of a download ends that download only.
TEST_F(WebService, AbortedDownloadEndsOnlyItsConnection) {
  // 8 MiB is much more than the client reads, so most of the reply is still to be sent when the
  // connection breaks.
  std::ofstream(home.path() / "assets/web/large.js") << std::string(8 << 20, 'l');
  start();
  for (int i = 0; i < 5; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(client, boost::asio::buffer(std::string("GET /large.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    char some[1000];
    // Waits for 1000 bytes, which proves that the reply has begun before the client leaves.
    boost::asio::read(client, boost::asio::buffer(some));
    // With a linger time of zero, close sends a reset instead of an orderly end.
    client.set_option(boost::asio::socket_base::linger(true, 0));  // a reset, as a cancelled download sends
    client.close();
  }
  // Gives the server time to run into the broken connections before it is asked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(get("/app.js").body, "let a;");
}

TEST_F(WebService, BusyPortIsReportedAndRestartMovesToTheNewPort) {
  boost::asio::io_context io;
  // The acceptor binds and listens as it is constructed, so the port is taken before start tries
  // it.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), port});
  start();
  EXPECT_FALSE(web->running());
  EXPECT_EQ(toasts.back(), "⚠️ Port " + std::to_string(port) + " is already in use. Please stop other server or change port.");
  // An empty task is enough: once it has run, the event queued before it has been delivered and
  // can be read here.
  loopThread.onLoop([]() -> Task<void> {  // events are delivered through the loop
    co_return;
  }());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "Application has detected port " + std::to_string(port) + " is already in use on this PC,\nunable to launch");
  // The port setting stays the same; the restart succeeds because the holder has let go of it.
  holder.close();
  loopThread.onLoop(web->restart());
  EXPECT_TRUE(web->running());
  EXPECT_EQ(get("/api/getEulaStatus").status, 200);
}

TEST_F(WebService, MissingConfiguredCertificateStopsTheStart) {
  // Only the certificate is configured and the key keeps its default, so one missing file of the
  // pair is enough to stop the start.
  SettingsStore::instance().writeNow("tlsCertificateFile", (home.path() / "nowhere.pem").string());
  start("https");
  EXPECT_FALSE(web->running());
  // Comparing the whole list also proves that no running message was shown.
  EXPECT_EQ(toasts, std::vector<std::string>{"Certificate or key file not found"});
  EXPECT_TRUE(events.empty());
}

TEST_F(WebService, HttpsWithTheInstallationsOwnCertificate) {
  start("https");
  ASSERT_TRUE(web->running());
  // curl is given the installation's root as its trust anchor and connects by a name that the
  // certificate carries. A failed handshake would leave the output empty, so the comparison checks
  // the TLS chain as well as the route.
  auto out = runProcessForTest({"curl", "-s", "--cacert", (home.path() / ".local/share/Corvane/XOV/certs/localRootCA.pem").string(),
                                "https://localhost:" + std::to_string(port) + "/api/getEulaStatus"});
  EXPECT_EQ(out, R"({"status":true,"eulaStatus":false})");
}

// A notice-socket client whose reads give up after a short time.
struct WsClient {
  // Declared before ws, which is built on it. No thread runs this context; handlers run inside
  // next() alone.
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  explicit WsClient(unsigned short port) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("localhost:" + std::to_string(port), "/ws");
  }
  // The next text frame, or "" when none arrives in time.
  std::string next() {
    boost::beast::flat_buffer buffer;
    std::string text;
    // A synchronous read would block for good when no frame comes, so the read is started
    // asynchronously and the context is run for a limited time.
    ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      if (!ec) text = boost::beast::buffers_to_string(buffer.data());
    });
    // A context that ran out of work on an earlier call stays stopped until it is restarted.
    io.restart();
    // No handler within 300 ms means that nothing arrived. The pending read still refers to the
    // local buffer and text, so it is cancelled and its handler run to the end before this
    // function returns.
    if (io.run_for(std::chrono::milliseconds(300)) == 0) {
      boost::system::error_code ignored;
      ws.next_layer().cancel(ignored);
      io.restart();
      io.run();
    }
    return text;
  }
};

TEST_F(WebService, NoticesGoToTheNewestOpenSocket) {
  start();
  EXPECT_EQ(get("/api/testNotification").body, "successfully Tigger Notification");  // nobody listening
  // The order of these two lines decides which socket counts as the newest.
  auto older = std::make_unique<WsClient>(port);
  auto newer = std::make_unique<WsClient>(port);
  // Text sent by a client must neither be answered nor disturb delivery; the next frame read is
  // the notice.
  newer->ws.write(boost::asio::buffer(std::string("ignored")));
  get("/api/testNotification");
  auto notice = Json::parse(newer->next());
  // The keys are compared in order, and the expected order isn't alphabetical, so it has to be the
  // order in which they were written.
  EXPECT_EQ(keysOf(notice), (std::vector<std::string>{"macAddress", "ipAddress", "type", "status", "message"}));
  EXPECT_EQ(notice["message"], "Firmware Upgrade successfully Completed");
  newer->ws.close(boost::beast::websocket::close_code::normal);
  newer.reset();
  // The service learns of the close on its loop; give it ample time under a loaded test run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The older socket got nothing so far: its first frame is the one sent after the newer closed.
  loopThread.onLoop([]() -> Task<void> {
    // Sent from the loop thread, where the server handles its sockets.
    WebSocketManager::send({{"type", "projectStorage"}});
    co_return;
  }());
  EXPECT_EQ(older->next(), R"({"type":"projectStorage"})");
}

// Four data reads at once: the first is evicted with 503, the others get their own replies; a read
// whose route fails leaves the list.
TEST(DataReadQueueTest, EvictsTheOldestOfFour) {
  LoopThread loopThread;
  auto table = std::make_shared<RouteTable>();
  table->get("/api/getDataSlow", [](const Request& r, std::span<const std::string>) -> Task<Reply> {
    // The delay keeps all four reads pending together; without it each could finish before the
    // next one arrives, and nothing would be evicted.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    if (r.param("fail")) throw std::runtime_error("route failed");
    co_return Reply::text(200, r.require("n"));
  });
  DataReadQueue queue(table);
  auto results = loopThread.onLoop([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out(4);
    int done = 0;
    // Serves as a signal, not a clock: it never expires by itself, and the last read to finish
    // cancels it.
    asio::steady_timer all(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    for (int i = 0; i < 4; ++i) {
      // The closure is handed over uncalled, so co_spawn keeps it alive for as long as its
      // coroutine runs. i is copied because the loop moves on; the rest is captured by reference
      // and outlives the reads, since the outer task waits for all four.
      asio::co_spawn(co_await asio::this_coro::executor, [&, i]() -> Task<void> {
        Request r;
        r.method = "GET";
        r.setTarget("/api/getDataSlow?n=" + std::to_string(i));
        Reply reply = co_await queue._handleGetData(r);
        // Stored by request number, because the evicted read finishes before the others.
        out[i] = std::to_string(reply.status) + " " + reply.body;
        // done needs no lock, since all these coroutines run on the one loop thread.
        if (++done == 4) all.cancel();
      }, asio::detached);
    }
    boost::system::error_code ec;
    // Cancelling ends the wait with an error; redirect_error puts it into ec, so it isn't thrown.
    co_await all.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return out;
  }());
  // Three reads may be pending: the fourth pushes out number 0, and 1 to 3 finish normally.
  EXPECT_EQ(results, (std::vector<std::string>{"503 Request cancelled due to overload.", "200 1", "200 2", "200 3"}));
  EXPECT_EQ(queue.pending(), 0u);

  // The route's exception has to pass through the queue and then through onLoop to reach this
  // thread.
  EXPECT_THROW(loopThread.onLoop([&]() -> Task<Reply> {
                 Request r;
                 r.method = "GET";
                 r.setTarget("/api/getDataSlow?n=1&fail=1");
                 co_return co_await queue._handleGetData(r);
               }()),
               std::runtime_error);
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(DispatchTest, DestinationsByPath) {
  // Paths come without their leading slash. The api/ prefix is tested before whep, so api/x/whep
  // stays with the route table, while a bare api is static. whep leads to the relay as the last
  // segment or the one before it; with two segments after it, as in live/whep/a/b, the path is
  // static.
  struct Case {
    std::string path;
    Destination dest;
  } cases[] = {
      {"api/getDataAndTime/", Destination::DataRead}, {"api/getDataX", Destination::DataRead},
      {"api/getEulaStatus", Destination::RouteTable}, {"api/x/whep", Destination::RouteTable},
      {"ws", Destination::WebSocket},                 {"wsx.js", Destination::WebSocket},
      {"live/cam1/whep", Destination::Relay},         {"live/cam1/whep/abc-123", Destination::Relay},
      {"whep", Destination::Relay},                   {"hep", Destination::Static},
      {"", Destination::Static},                      {"api", Destination::Static},
      {"live/whep/a/b", Destination::Static},
  };
  for (const auto& c : cases) EXPECT_EQ(destinationOf(c.path), c.dest) << c.path;
}

TEST(RelayPassThroughTest, ForwardsAndRewrites) {
  LoopThread loopThread;
  std::unique_ptr<FakeRelay> relay;
  // Made on the loop thread, which also runs its stop() at the end.
  loopThread.onLoop([&]() -> Task<void> { relay = std::make_unique<FakeRelay>(); co_return; }());
  // Each call sends the same Host, Via and Content-Type, so the checks below can tell which of
  // them were replaced, extended or passed on.
  auto call = [&](std::string method, std::string target, std::string body = "") {
    return loopThread.onLoop([&]() -> Task<Reply> {
      Request r;
      r.method = method;
      r.setTarget(target);
      r.headers.add("Host", "localhost:8084");
      r.headers.add("Via", "1.0 upstream");
      r.headers.add("Content-Type", "application/sdp");
      r.body = body;
      co_return co_await passToRelay(r, relay->endpoint());
    }());
  };
  auto offer = call("POST", "/cam1/whep?x=1", "v=0 offer");
  EXPECT_EQ(offer.status, 201u);
  EXPECT_EQ(offer.headers.get("location").value_or(""), "/cam1/whep/session-1");
  const auto& seen = relay->received().back();
  EXPECT_EQ(seen.target, "/cam1/whep?x=1");
  EXPECT_EQ(seen.headers.get("Host").value_or(""), relay->endpoint().substr(7));
  // The hop is appended to the Via that came in, which keeps the earlier one first.
  EXPECT_EQ(seen.headers.get("Via").value_or(""), "1.0 upstream, 1.1 relay-pass-through");
  EXPECT_EQ(seen.body, "v=0 offer");

  auto gz = call("GET", "/gzip");
  EXPECT_EQ(gz.body, "decoded text");
  // The body has been unpacked, so the encoding and length of the packed form would no longer
  // describe it and must be gone.
  EXPECT_FALSE(gz.headers.has("content-encoding"));
  EXPECT_FALSE(gz.headers.has("content-length"));
  EXPECT_TRUE(gz.headers.has("warning"));
  EXPECT_TRUE(gz.headers.has("via"));
  auto chunked = call("GET", "/chunked");
  EXPECT_EQ(chunked.body, "chunked body");
  // The chunks are already joined in body, so passing this header on would announce framing that
  // isn't there.
  EXPECT_FALSE(chunked.headers.has("transfer-encoding"));

  // The relay is stopped but not destroyed, because the next call still asks it for its endpoint.
  // With nobody listening there, the failure has to surface as an exception, not as a reply.
  loopThread.onLoop(relay->stop());
  EXPECT_ANY_THROW(call("PATCH", "/cam1/whep/session-1"));
}

}  // namespace
}  // namespace cvm::test
