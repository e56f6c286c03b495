#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "camera_fixture.hpp"
#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"

namespace cvm {
namespace {

using test::FakeAuth;
using test::FakeDigest;

class CameraExchange : public test::CameraFixture {
 protected:
  // One GET through a new client; the reply's status, or the failure's text.
  std::string exchange(const std::string& user, const std::string& password, const std::string& url) {
    return loopThread.onLoop([&]() -> Task<std::string> {
      AuthLoggingHttpClient client(user, password);
      try {
        auto reply = co_await client.get(url);
        co_return std::to_string(reply.status);
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
    }());
  }
};

TEST_F(CameraExchange, EachAuthModeWithItsRequestCount) {
  struct Case {
    const char* name;
    FakeAuth auth;
    FakeDigest digest;
    bool separateHeaders;
    const char* password;
    std::string outcome;
    std::size_t requests;
    const char* lastScheme;  // of the last request's Authorization header ("" for none)
  } cases[] = {
      {"none", FakeAuth::none, {}, false, "vorpy", "200", 1, ""},
      {"basic", FakeAuth::basic, {}, false, "vorpy", "200", 2, "Basic "},
      {"basic, wrong password", FakeAuth::basic, {}, false, "nope", "401", 2, "Basic "},
      {"digest MD5 auth", FakeAuth::digest, {}, false, "vorpy", "200", 2, "Digest "},
      {"digest, wrong password", FakeAuth::digest, {}, false, "nope", "401", 3, "Digest "},
      {"digest SHA-256 auth-int", FakeAuth::digest, {"SHA-256", "auth-int", true, "cam"}, false, "vorpy", "200", 2,
       "Digest "},
      {"digest MD5-sess, no qop", FakeAuth::digest, {"MD5-sess", "", false, "cam"}, false, "vorpy", "200", 2,
       "Digest "},
      {"digest SHA-256-sess, qop list", FakeAuth::digest, {"SHA-256-sess", "auth,auth-int", true, "cam"}, false,
       "vorpy", "200", 2, "Digest "},
      {"digest, algorithm unnamed", FakeAuth::digest, {"", "auth", false, "cam"}, false, "vorpy", "200", 2, "Digest "},
      {"both in one header", FakeAuth::basicAndDigest, {}, false, "vorpy", "200", 2, "Digest "},
      {"both in two headers", FakeAuth::basicAndDigest, {}, true, "vorpy", "200", 2, "Digest "},
      {"unsupported scheme", FakeAuth::unsupported, {}, false, "vorpy",
       "Bad state: Unsupported authenticate scheme in WWW-Authenticate header Negotiate", 1, ""},
      {"401 without challenge", FakeAuth::noChallenge, {}, false, "vorpy",
       "401 Unauthorized without a WWW-Authenticate header", 1, ""},
  };
  camera->set("Time.NTP.Enabled", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NegotiatingHttpClient::forgetAcceptedLogins();
    camera->clearRequests();
    camera->setAuth(c.auth, c.separateHeaders);
    camera->setDigest(c.digest);
    EXPECT_EQ(exchange("admin", c.password, httpUrl("/kAPI/element.cgi?action=read&group=Time")), c.outcome);
    auto requests = camera->requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(std::string(requests.back().headers.get("Authorization").value_or("")).substr(0, std::strlen(c.lastScheme)),
              c.lastScheme);
    EXPECT_EQ(requests.back().target, "/kAPI/element.cgi?action=read&group=Time");
  }
}

TEST_F(CameraExchange, ChosenSchemeHoldsAndOnlyFinalRepliesAreLogged) {
  NegotiatingHttpClient::forgetAcceptedLogins();
  camera->setAuth(FakeAuth::digest);
  camera->set("A.B", "1");
  auto statuses = loopThread.onLoop([&]() -> Task<std::vector<unsigned>> {
    AuthLoggingHttpClient client("admin", "vorpy");
    const std::string url = httpUrl("/kAPI/element.cgi?action=read&group=A");
    std::vector<unsigned> out;
    for (int i = 0; i < 2; ++i) {
      auto reply = co_await client.get(url);
      out.push_back(reply.status);
    }
    co_return out;
  }());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200}));
  auto requests = camera->requests();
  ASSERT_EQ(requests.size(), 3u);  // plain, Digest; then Digest from the start
  EXPECT_NE(std::string(*requests[2].headers.get("Authorization")).find("nc=00000002"), std::string::npos);
  // The resent copy carries the text body's content type; the plain first request carries none.
  EXPECT_FALSE(requests[0].headers.has("Content-Type"));
  EXPECT_EQ(requests[1].headers.get("Content-Type"), "text/plain; charset=utf-8");

  const std::string log = logText();
  EXPECT_EQ(count(log, "--- Request at "), 2u);
  EXPECT_EQ(count(log, "✅✅✅--- Response at "), 2u);
  EXPECT_EQ(count(log, "Status Code: 401"), 0u);
  EXPECT_EQ(count(log, "Digest"), 0u);
}

TEST_F(CameraExchange, TransportFailuresAndLimits) {
  camera->setCanned("/big", Reply::text(200, std::string(4096, 'x')));
  camera->setFault("/hang", test::Fault{.hang = true});
  camera->setFault("/drop", test::Fault{.drop = true});
  setting("cameraMaxReplyBytes", "1024");
  setting("cameraRequestTimeoutMs", "300");

  EXPECT_EQ(exchange("admin", "vorpy", httpUrl("/big")), "Reply body exceeds the limit of 1024 bytes");
  EXPECT_EQ(exchange("admin", "vorpy", httpUrl("/hang")), "Request timed out");
  EXPECT_EQ(exchange("admin", "vorpy", httpUrl("/drop")), "Connection closed before the full reply was received");
  EXPECT_EQ(exchange("admin", "vorpy", "http://127.0.0.1:1/x"), "Connection refused");

  // A camera's certificate is accepted as presented; a validating client refuses the same one.
  const std::string https = "https://127.0.0.1:" + std::to_string(camera->httpsPort()) + "/missing";
  EXPECT_EQ(exchange("admin", "vorpy", https), "404");
  auto validating = loopThread.onLoop([&]() -> Task<std::string> {
    try {
      net::FetchOptions o;
      o.verifyPeer = true;
      net::HttpRequest request{"GET", https, {}, {}};
      co_await net::fetch(std::move(request), o);
      co_return std::string("accepted");
    } catch (const net::HttpError& e) {
      co_return std::string(e.what());
    }
  }());
  EXPECT_TRUE(validating.starts_with("TLS failure")) << validating;

  // A reply limit of its own ends the wait before the overall limit does.
  auto replyLimited = loopThread.onLoop([&]() -> Task<std::string> {
    try {
      net::FetchOptions o;
      o.totalTimeout = std::chrono::seconds(30);
      o.replyTimeout = std::chrono::milliseconds(200);
      net::HttpRequest request{"GET", httpUrl("/hang"), {}, {}};
      co_await net::fetch(std::move(request), o);
      co_return std::string("answered");
    } catch (const net::HttpError& e) {
      co_return std::string(e.what());
    }
  }());
  EXPECT_EQ(replyLimited, "Request timed out");
}

TEST_F(CameraExchange, KeepAliveReusesOneConnectionAndRecoversFromAClosedOne) {
  // Three requests on one client; a peer that closes between them is reconnected transparently.
  camera->setCanned("/a", Reply::text(200, "ok"));
  auto statuses = loopThread.onLoop([&]() -> Task<std::vector<unsigned>> {
    net::HttpClient client;
    std::vector<unsigned> out;
    auto get = [&]() -> Task<unsigned> {
      net::HttpRequest request{"GET", httpUrl("/a"), {}, {}};
      auto reply = co_await client.send(std::move(request));
      co_return reply.status;
    };
    out.push_back(co_await get());
    const auto port = camera->httpPort();
    co_await camera->stop();  // cuts the kept connection
    camera->listenHttp("127.0.0.1", port);
    out.push_back(co_await get());
    out.push_back(co_await get());
    co_return out;
  }());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200}));
}

TEST_F(CameraExchange, AcceptedLoginGoesAtOnceAndIsNegotiatedAgainWhenRefused) {
  NegotiatingHttpClient::forgetAcceptedLogins();
  camera->set("A.B", "1");
  const std::string url = httpUrl("/kAPI/element.cgi?action=read&group=A");
  // Per new client: the outcome, the requests it sent, the scheme of the first one's Authorization.
  struct Step {
    const char* name;
    FakeAuth auth;
    const char* realm;
    const char* password;
    std::string outcome;
    std::size_t requests;
    const char* firstScheme;
  } steps[] = {
      {"first contact negotiates", FakeAuth::digest, "FakeCamera", "vorpy", "200", 2, ""},
      {"the next client signs at once", FakeAuth::digest, "FakeCamera", "vorpy", "200", 1, "Digest "},
      {"a refused login is not remembered", FakeAuth::digest, "FakeCamera", "nope", "401", 3, ""},
      {"and costs no more the second time", FakeAuth::digest, "FakeCamera", "nope", "401", 3, ""},
      {"a new challenge is negotiated", FakeAuth::digest, "Other", "vorpy", "200", 2, "Digest "},
      {"then signed at once again", FakeAuth::digest, "Other", "vorpy", "200", 1, "Digest "},
      {"a camera that turned to Basic", FakeAuth::basic, "Other", "vorpy", "200", 2, "Digest "},
      {"gets Basic at once", FakeAuth::basic, "Other", "vorpy", "200", 1, "Basic "},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    camera->clearRequests();
    camera->setAuth(s.auth);
    camera->setDigest(test::FakeDigest{.realm = s.realm});
    EXPECT_EQ(exchange("admin", s.password, url), s.outcome);
    auto requests = camera->requests();
    ASSERT_EQ(requests.size(), s.requests);
    EXPECT_TRUE(std::string(requests[0].headers.get("Authorization").value_or("")).starts_with(s.firstScheme));
  }
}

// A loopback HTTP peer on its own thread that answers every request "ok", keeps connections open
// unless told to close each after its reply, and counts the connections it accepted and the requests
// it read. `hangUp(method, n)` (n counts the requests of one connection from 0) makes it close the
// connection after reading a request, without a reply, as a camera that carried the request out and
// went away (a reboot) does.
class CountingPeer {
 public:
  using HangUp = std::function<bool(const std::string& method, int n)>;
  explicit CountingPeer(bool closeAfterReply, HangUp hangUp = {})
      : closeAfterReply_(closeAfterReply), hangUp_(std::move(hangUp)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CountingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // the client side may still keep them, idle
    }
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int connections() const { return connections_; }
  // The methods of the requests read, in order.
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    return methods_;
  }

 private:
  void run() {
    std::vector<std::thread> served;
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      ++connections_;
      {
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
      }
      served.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& t : served) t.join();
    for (int fd : open_) ::close(fd);
  }
  void serve(int fd) {
    std::string pending;
    char buf[4096];
    int served = 0;  // requests read on this connection
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, std::size_t(n));
      if (pending.find("\r\n\r\n") == std::string::npos) continue;
      const std::string method = pending.substr(0, pending.find(' '));  // requests here carry no body
      pending.clear();
      {
        std::lock_guard lock(mutex_);
        methods_.push_back(method);
      }
      if (hangUp_ && hangUp_(method, served++)) break;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (closeAfterReply_) break;
    }
    ::shutdown(fd, SHUT_RDWR);  // closed when the peer goes, so that no number is reused meanwhile
  }

  bool closeAfterReply_;
  HangUp hangUp_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::string> methods_;
  std::thread thread_;
};

TEST_F(CameraExchange, ConnectionsOutliveTheirClientForTheNextRequestToThePlace) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "peer closes after each reply" : "peer keeps connections open");
    CountingPeer peer(closing);
    auto statuses = loopThread.onLoop([&]() -> Task<std::vector<unsigned>> {
      std::vector<unsigned> out;
      for (int i = 0; i < 3; ++i) {  // one client each
        net::HttpRequest request{"GET", peer.url(), {}, {}};
        auto reply = co_await net::fetch(std::move(request));
        out.push_back(reply.status);
      }
      co_return out;
    }());
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200}));
    EXPECT_EQ(peer.connections(), closing ? 3 : 1);
  }
}

TEST_F(CameraExchange, OnlyAGetIsSentAgainWhenAKeptConnectionClosesUnanswered) {
  const CountingPeer::HangUp onSecondRequest = [](const std::string&, int n) { return n == 1; };
  const CountingPeer::HangUp onEveryPost = [](const std::string& method, int) { return method == "POST"; };
  struct Case {
    const char* name;
    const char* second;  // sent after a GET whose connection is kept
    const CountingPeer::HangUp& hangUp;
    bool answered;
    std::vector<std::string> received;
  } cases[] = {
      {"a GET that the kept connection loses is sent again, fresh", "GET", onSecondRequest, true, {"GET", "GET", "GET"}},
      {"a POST goes on a fresh connection", "POST", onSecondRequest, true, {"GET", "POST"}},
      {"a POST that the camera hangs up on is not sent again", "POST", onEveryPost, false, {"GET", "POST"}},
  };
  for (const bool oneClient : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (oneClient ? ", one client" : ", a client each"));
      CountingPeer peer(false, c.hangUp);
      const std::string second = c.second;
      const bool answered = loopThread.onLoop([&]() -> Task<bool> {
        net::HttpClient client;
        auto send = [&](std::string method) -> Task<net::HttpResponse> {
          net::HttpRequest request{std::move(method), peer.url(), {}, {}};
          if (oneClient) co_return co_await client.send(std::move(request));
          co_return co_await net::fetch(std::move(request));
        };
        co_await send("GET");
        try {
          co_await send(second);
          co_return true;
        } catch (const net::HttpError&) {
          co_return false;
        }
      }());
      EXPECT_EQ(answered, c.answered);
      EXPECT_EQ(peer.methods(), c.received);
    }
  }
}

// A peer whose one reply announces `length` bytes at once and sends them only when let go.
class HeldReplyPeer {
 public:
  explicit HeldReplyPeer(std::size_t length) : length_(length) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, std::size_t(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length_) + "\r\n\r\n";
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      headSent_.set_value();
      letGo_.get_future().wait();
      const std::string body(length_, 'b');
      ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~HeldReplyPeer() {
    letGo();
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held"; }
  void waitForHead() { headSent_.get_future().wait(); }
  void letGo() {
    if (!let_.exchange(true)) letGo_.set_value();
  }

 private:
  std::size_t length_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::promise<void> headSent_, letGo_;
  std::atomic<bool> let_{false};
  std::thread thread_;
};

// Replies being received share one budget: one that does not fit waits for room, and fails when its
// time runs out first; once the room is given back, it is read.
TEST_F(CameraExchange, RepliesBeingReceivedShareOneBudget) {
  setting("cameraReplyBudgetBytes", "1000");
  camera->setCanned("/six", Reply::text(200, std::string(600, 's')));
  HeldReplyPeer held(800);
  std::promise<std::string> first;
  auto firstDone = first.get_future();
  asio::co_spawn(loop(), [](std::string url) -> Task<std::string> {
    AuthLoggingHttpClient client("admin", "vorpy");
    auto reply = co_await client.get(url);
    co_return std::to_string(reply.status) + " " + std::to_string(reply.body.size());
  }(held.url()), [&first](std::exception_ptr e, std::string r) { first.set_value(e ? "failed" : r); });
  held.waitForHead();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first reply takes its room

  setting("cameraRequestTimeoutMs", "300");
  EXPECT_EQ(exchange("admin", "vorpy", httpUrl("/six")),
            "The program is busy: the camera replies being received take all the room there is (1000 bytes); "
            "try again later");
  held.letGo();
  EXPECT_EQ(firstDone.get(), "200 800");
  EXPECT_EQ(exchange("admin", "vorpy", httpUrl("/six")), "200");
}

class CommonUtilsExchange : public test::CameraFixture {};

TEST_F(CommonUtilsExchange, CallApiRepliesAndErrorTexts) {
  const std::string mac = "AA:BB:CC:00:11:22";
  camera->setAuth(FakeAuth::digest);
  camera->setUser("op", "s3cret");
  camera->set("Time.NTP.Enabled", "1");
  camera->set("Time.NTP.Server", "pool.ntp.org");
  camera->set("System.Name", "cam");
  storeRecord(mac, "op", "s3cret");

  auto call = [&](kapi::KapiQuery query, std::optional<KeySet> keys = std::nullopt, std::string forMac = "") {
    return loopThread.onLoop([&]() -> Task<Reply> {
      const std::string ip = "127.0.0.1";
      auto url = co_await kapi::sharedSenderUrl(mac, ip, query);
      const std::string target = forMac.empty() ? mac : forMac;
      Reply reply = co_await CommonUtils::callApi(url, target, keys);
      co_return reply;
    }());
  };

  EXPECT_EQ(call(kapi::KapiQuery::read("Time")).body,
            R"({"status":true,"Time.NTP.Enabled":"1","Time.NTP.Server":"pool.ntp.org"})");
  EXPECT_EQ(call(kapi::KapiQuery::read("Time"), KeySet{"Time.NTP.Server"}).body,
            R"({"status":true,"Time.NTP.Server":"pool.ntp.org"})");
  // A browser value goes in encoded; the camera stores it as sent and echoes it.
  Reply update = call(kapi::KapiQuery::update().add("Time.NTP.Server", "a b&c"));
  EXPECT_EQ(update.body, R"({"status":true,"Time.NTP.Server":"a b&c"})");
  EXPECT_EQ(camera->value("Time.NTP.Server"), "a b&c");
  EXPECT_EQ(camera->requests().back().target, "/kAPI/element.cgi?action=update&Time.NTP.Server=a%20b%26c");

  camera->setFault("/kAPI/element.cgi", test::Fault{.body = "Error 400"});
  EXPECT_EQ(call(kapi::KapiQuery::read("Time")).body, R"({"status":false,"error":"Invalid data"})");
  camera->setFault("/kAPI/element.cgi", test::Fault{.status = 404});
  EXPECT_EQ(call(kapi::KapiQuery::read("Time")).body,
            R"({"status":false,"error":"Failed to fetch data: 404"})");
  camera->setFault("/kAPI/element.cgi", test::Fault{.body = std::string("x=\xff\xfe"), .contentType = "text/plain; charset=utf-8"});
  EXPECT_EQ(call(kapi::KapiQuery::read("Time")).body,
            R"({"status":false,"error":"XML Parsing Error: Invalid UTF-8 data at byte 2"})");
  camera->clearFaults();
  EXPECT_EQ(call(kapi::KapiQuery::read("Time"), {}, "00:00:00:00:00:00").body,
            R"({"status":false,"error":"Error: camera Authorization is empty"})");

  // Wrong stored password: the final 401 is the reply.
  camera->setUser("op", "changed");
  EXPECT_EQ(call(kapi::KapiQuery::read("Time")).body,
            R"({"status":false,"error":"Failed to fetch data: 401"})");

  // No record at the URL step: the failure escapes (the route's plain-text 500).
  EXPECT_THROW(loopThread.onLoop(CommonUtils::getBaseUrl("00:00:00:00:00:01", "127.0.0.1")), CustomError);
  EXPECT_THROW(loopThread.onLoop(CommonUtils::getBaseUrl(mac, "camera.example.com")), CustomError);
}

TEST_F(CommonUtilsExchange, CallApiAudioPostsUtf8XmlWithAuthInt) {
  const std::string mac = "AA:BB:CC:00:11:33";
  camera->setAuth(FakeAuth::digest);
  camera->setDigest({"SHA-256", "auth-int", true, "cam"});
  camera->setCanned("/kAPI/analytics.cgi", Reply::text(200, "OK"));
  storeRecord(mac, "admin", "vorpy");
  auto url = httpUrl("/kAPI/analytics.cgi?action=update");
  const std::string xml = "<Rule name=\"caf\xc3\xa9\"/>";

  Reply ok = loopThread.onLoop(CommonUtils::callApiAudio(url, mac, xml));
  EXPECT_EQ(ok.body, R"({"status":true,"message":"Confidence updated"})");
  auto last = camera->requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.body, xml);
  EXPECT_EQ(last.headers.get("Content-Type"), "text/xml; charset=utf-8");

  camera->setFault("/kAPI/analytics.cgi", test::Fault{.status = 500});
  EXPECT_EQ(loopThread.onLoop(CommonUtils::callApiAudio(url, mac, xml)).body,
            R"({"status":false,"error":"Failed: 500"})");
  camera->setFault("/kAPI/analytics.cgi", test::Fault{.body = "[Error 400] bad rule"});
  EXPECT_EQ(loopThread.onLoop(CommonUtils::callApiAudio(url, mac, xml)).body,
            R"({"status":false,"error":"Invalid data"})");
  EXPECT_EQ(loopThread.onLoop(CommonUtils::callApiAudio(url, "no:such:mac", xml)).body,
            R"({"status":false,"error":"camera Authorization is empty"})");
}

}  // namespace
}  // namespace cvm
