#pragma once
// A fake kAPI camera for tests: a real HTTP and HTTPS server on a loopback address.
//
// - /kAPI/element.cgi answers from a key=value store: action=read and action=explain with one or more
//   "group" prefixes ("*" or empty: everything; explain adds "<key>.Valid=..." lines), action=update
//   stores the pairs and echoes them. A read can answer group by group, with the line
//   "[Error 400]: param value <group>" for a group that has no key, as a camera that lacks it does.
// - Any other path: a canned reply (404 "Not Found" unless set), or an extra handler from route().
// - Authentication: none, Basic, Digest (RFC 7616: MD5, MD5-sess, SHA-256, SHA-256-sess; qop auth,
//   auth-int or none; opaque), both offered, an unsupported scheme, or a 401 without a challenge;
//   checked against a user table.
// - Fault knobs per path (status, body, content type, delay, hang, drop), applied after authentication.
// - Every request received is recorded (method, raw target, headers, body).
//
// Other test files extend it through route(): for example ONVIF services under "/onvif/".
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/routes/reply.hpp"
#include "core/routes/request.hpp"
#include "util/runtime.hpp"

namespace cvm::test {

enum class FakeAuth { none, basic, digest, basicAndDigest, unsupported, noChallenge };

struct FakeDigest {
  std::string algorithm = "MD5";  // empty: the challenge names none (MD5 applies)
  std::string qop = "auth";       // "auth", "auth-int", "auth,auth-int" or empty (no qop)
  bool opaque = true;
  std::string realm = "FakeCamera";
};

struct Fault {
  std::optional<unsigned> status;
  std::optional<std::string> body;         // any bytes ("Error 400", "[Error 400]", invalid UTF-8 ...)
  std::optional<std::string> contentType;
  std::chrono::milliseconds delay{0};      // answer after this wait
  bool hang = false;                       // never answer (until stop)
  bool drop = false;                       // close the connection without an answer
};

struct RecordedRequest {
  std::string method;
  std::string target;  // raw request target
  Headers headers;
  std::string body;
  bool https = false;
};

struct FakeCameraOptions {
  FakeAuth auth = FakeAuth::none;
  FakeDigest digest;
  // basicAndDigest: one WWW-Authenticate field per scheme (Basic first) instead of one field.
  bool separateChallengeHeaders = false;
  std::map<std::string, std::string> users{{"admin", "vorpy"}};
};

class FakeCamera {
 public:
  // A handler of extra paths. Runs after authentication when registered with requireAuth.
  using RouteHandler = std::function<Task<Reply>(const Request&)>;

  explicit FakeCamera(FakeCameraOptions options = {}, asio::any_io_executor ex = loop().get_executor());
  ~FakeCamera();
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  // Port 0 picks a free one. Call on the loop thread or before the loop runs.
  void listenHttp(const std::string& address = "127.0.0.1", unsigned short port = 0);
  void listenHttps(const std::string& address = "127.0.0.1", unsigned short port = 0);
  unsigned short httpPort() const;
  unsigned short httpsPort() const;
  // Closes the listeners and every connection (hanging requests included) and lets the servers go.
  // Run it on the camera's executor; the ports stay as they were.
  Task<void> stop();

  // Settings; safe from any thread.
  void setAuth(FakeAuth auth, bool separateChallengeHeaders = false);
  void setDigest(FakeDigest digest);
  void setUser(const std::string& user, const std::string& password);
  void set(const std::string& key, const std::string& value);
  // The key is no longer there: a read does not return it.
  void erase(const std::string& key);
  std::optional<std::string> value(const std::string& key) const;
  void setValid(const std::string& key, const std::string& validText);
  // Reads answer group by group, each group without a key as an error line (off: a missing group is
  // simply absent, and the keys come in store order).
  void reportMissingGroups(bool report);
  void setCanned(const std::string& path, Reply reply);
  void setFault(const std::string& path, Fault fault);  // path without query, e.g. "/kAPI/element.cgi"
  void clearFaults();
  void route(std::string pathPrefix, RouteHandler handler, bool requireAuth = false);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  void clearRequests();
  // The self-signed certificate of the HTTPS listener (CN "fake-camera", SAN 127.0.0.1 and ::1).
  const std::string& certificatePem() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A self-signed certificate and its key, made with OpenSSL (P-256, valid for a day).
struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};
TestCertificate makeSelfSignedCertificate(const std::string& commonName);

}  // namespace cvm::test
