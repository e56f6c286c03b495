#pragma once
// Plain HTTP/1.1 client over TCP or TLS, used by every outgoing request of the program: the camera
// client (AuthLoggingHttpClient), ONVIF, the relay, the download server. One request, one complete
// reply in memory. No authentication here; that is the camera client's job.
//
// Free of Beast on purpose: controllers include this.
#include <chrono>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "util/headers.hpp"
#include "util/runtime.hpp"

namespace cvm::net {

// A request body that is read piece by piece while it is sent (a file upload), so that it is never
// whole in memory. It is sent in place of HttpRequest::body, with its size as Content-Length, and can
// be sent again (a retry, an authentication round).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // The bytes from `offset` into `out`, as many as fit; fewer only at the end of the body. Throws when
  // they cannot be read.
  virtual Task<std::size_t> read(std::uint64_t offset, std::span<char> out) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL; an IPv6 host is written in brackets
  Headers headers;  // sent as given, in order; Host, Content-Length and User-Agent are added when absent
  std::string body;
  std::shared_ptr<BodySource> bodySource;  // when set, the body (`body` is then not sent)
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  Headers headers;  // names in lower case, as received otherwise
  std::string body;  // complete, de-chunked, not decoded
};

class ConnectionPermit;

struct FetchOptions {
  // false: accept the certificate that the peer presents (cameras, the local media relay);
  // true: validate against the system's trusted roots and the host name.
  bool verifyPeer = false;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{60'000};
  std::size_t maxBody = std::size_t(256) << 20;
  // The reply bodies that all requests of the program receive at one time stay within this, counted
  // as their bytes arrive: a reply that finds no room stops reading and waits, in order, at most
  // until the request's time runs out. Replies of at most kSmallReplyLimit (settings) count in an
  // allowance of the same size of their own, so that they never wait behind file reads.
  std::size_t replyBudget = std::size_t(512) << 20;
  // Camera connections of the whole program open at one time (0: not counted): a request that finds
  // none free waits, in order, at most until its time runs out; idle kept connections are closed
  // first to make room.
  std::size_t connectionBudget = 0;
  // A camera connection taken ahead of the exchange (reserveCameraConnection); the first connection
  // the request opens uses it.
  std::shared_ptr<ConnectionPermit> permit;
  // When set, the request and its whole reply must also pass within this time of the connection
  // being ready (a peer whose protocol fixes its own reply limit).
  std::optional<std::chrono::milliseconds> replyTimeout;
};

// A failure to reach the peer or to read its reply (refused, timed out, reset, TLS, malformed reply,
// body over the cap). what() is a short English text such as "Connection refused".
struct HttpError : std::runtime_error {
  explicit HttpError(const std::string& what, bool timedOut = false) : std::runtime_error(what), timedOut(timedOut) {}
  bool timedOut;  // a limit ran out (connect, reply or overall)
};

// The request could not be carried out for want of room in this program (a camera connection, reply
// bytes) within its time: the peer was not asked or its reply not read; nothing is known of the peer.
struct HttpBusy : HttpError {
  using HttpError::HttpError;
};

// The largest reply counted as small (a settings reply), apart from file replies.
inline constexpr std::size_t kSmallReplyLimit = std::size_t(4) << 20;

// One camera connection of the program's budget, held until it is destroyed.
class ConnectionPermit {
 public:
  ConnectionPermit() = default;
  ~ConnectionPermit();
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;
};

// The budget of camera connections: the setting "cameraConnectionBudget", else the open-file limit
// less 256 (room for the listener, the store, the pools and outside programs), at most 2048.
std::size_t cameraConnectionBudget();
// A camera connection for an exchange that is to start only once it has one: waits in order behind
// every other request that waits for one, at most `within`; nullptr when none came in time.
Task<std::shared_ptr<ConnectionPermit>> reserveCameraConnection(std::chrono::milliseconds within);
// Camera connections open (or reserved) now, and requests waiting for one.
std::size_t cameraConnectionsHeld();
std::size_t cameraConnectionsWaiting();
// Bytes of file replies (those over kSmallReplyLimit) held in the reply budget now.
std::size_t fileReplyBytesHeld();

// Options for a camera request, from the settings "cameraConnectTimeoutMs", "cameraRequestTimeoutMs",
// "cameraMaxReplyBytes" and "cameraReplyBudgetBytes" (defaults 10 s, 60 s, 4 MiB, 512 MiB) and the
// connection budget (cameraConnectionBudget()): what a
// key=value read or update, a rule document or a certificate takes. Uploads pass a longer total limit.
FetchOptions cameraFetchOptions();
// cameraFetchOptions() for a request that reads a file: a backup or a camera log, up to the setting
// "cameraMaxFileBytes" (default 256 MiB).
FetchOptions cameraFileFetchOptions();
// cameraFetchOptions() with the total limit of a file upload, setting "cameraUploadTimeoutMs"
// (default 30 minutes).
FetchOptions cameraUploadFetchOptions();

namespace detail {
struct Connection;
class IdleConnections;
}  // namespace detail

// A client that keeps its last connection open for the next request to the same scheme, host and
// port (a camera's authentication exchange sends two or three requests in a row). A connection that
// ends clean (a whole reply read, the peer keeping it open) goes on living after the client, idle, for
// the next client of the same loop that sends to that place (a camera's next operation), so that a run
// of requests to one camera pays for one TCP (and TLS) set-up, not one each. Only GET and HEAD go on a
// kept connection (and are sent again on a fresh one when the peer closed it unanswered); any other
// method goes on a fresh connection and is never sent twice.
class HttpClient {
 public:
  explicit HttpClient(FetchOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Throws HttpError on any transport failure; any status code is an answer, not a failure.
  Task<HttpResponse> send(HttpRequest request);
  void close();
  const FetchOptions& options() const { return options_; }

 private:
  FetchOptions options_;
  std::unique_ptr<detail::Connection> conn_;
  detail::IdleConnections* idle_ = nullptr;  // of the loop that conn_ belongs to
  bool clean_ = false;                       // conn_ is between exchanges and can be reused
};

// One request on a fresh client.
Task<HttpResponse> fetch(HttpRequest request, FetchOptions options = {});

}  // namespace cvm::net
