#pragma once
// The camera HTTP clients: negotiated Basic or Digest authentication, with or without the camera-call
// log (CameraCallLog).
//
// The Basic and Digest clients are usable on their own: uploads send through them without logging.
// Free of Beast on purpose: controllers include this.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/camera/http_transport.hpp"

namespace cvm {

// One challenge of a WWW-Authenticate header: its scheme and its parameters (quotes removed).
struct AuthChallenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> param(std::string_view name) const;  // name compared without case
};

// Every challenge in the given header values, in order. Quoted strings may hold commas and blanks.
std::vector<AuthChallenge> parseChallenges(const std::vector<std::string>& headerValues);
// The values of every "www-authenticate" field of a reply.
std::vector<std::string> challengeHeaders(const net::HttpResponse& response);

// Sets the body as UTF-8 text: Content-Type becomes "text/plain; charset=utf-8" when absent, and a
// content type without charset that is text/*, application/xml, application/xml-external-parsed-entity,
// application/xml-dtd or ends in "+xml" gets "; charset=utf-8" added.
void setUtf8Body(net::HttpRequest& request, std::string body);

// Sends every request with "Authorization: Basic ..." and answers the reply as it comes.
class BasicAuthClient {
 public:
  BasicAuthClient(std::string userName, std::string password, std::shared_ptr<net::HttpClient> inner);
  Task<net::HttpResponse> send(net::HttpRequest request);
  // "Basic " + Base64 of "user:password" (ISO 8859-1 bytes when every character fits, else UTF-8).
  static std::string headerValue(std::string_view userName, std::string_view password);

 private:
  std::string userName_, password_;
  std::shared_ptr<net::HttpClient> inner_;
};

// The Digest challenge that a camera gave last, and how often its nonce has been used. Every client
// that talks to that camera with the same login shares one (the nonce count must grow with each use
// of a nonce, whoever uses it); clients on several threads may share it, hence the lock.
struct DigestChallenge {
  std::mutex mutex;
  std::string algorithm, qop, realm, nonce, opaque;
  unsigned nonceCount = 0;
};

// Digest access authentication (RFC 7616): MD5, MD5-sess, SHA-256, SHA-256-sess; qop auth, auth-int
// or none; opaque; nonce count.
class DigestAuthClient {
 public:
  // Gives the client nonce of one Authorization header. The default draws 16 random bytes (hex).
  using CnonceSource = std::function<std::string()>;

  // challengeHeaders: the www-authenticate values of the 401 that chose Digest (may be empty).
  DigestAuthClient(std::string userName, std::string password, const std::vector<std::string>& challengeHeaders,
                   std::shared_ptr<net::HttpClient> inner, CnonceSource cnonce = {});
  // Goes on with a challenge that another client read (and may still read new ones into).
  DigestAuthClient(std::string userName, std::string password, std::shared_ptr<DigestChallenge> challenge,
                   std::shared_ptr<net::HttpClient> inner, CnonceSource cnonce = {});

  // Adds the Authorization header when one is due; on a 401 reads the new challenge and sends once more.
  // Throws when a 401 carries no challenge, or for an unsupported algorithm or a challenge without realm.
  Task<net::HttpResponse> send(net::HttpRequest request);

  // Reads the first Digest challenge of the values (the "Digest" token in any letter case, wherever it
  // stands). Names it lacks keep their earlier values; the nonce count restarts. No Digest challenge:
  // nothing changes.
  void readChallenge(const std::vector<std::string>& headerValues);
  // The Authorization value for the next request, or none when no header is due. Counts the nonce.
  std::optional<std::string> nextAuthorization(std::string_view method, std::string_view url,
                                               std::string_view body);
  static std::string randomCnonce();
  // True when the chosen protection covers the body (qop auth-int): the body must then be at hand whole.
  bool digestsBody() const;
  const std::shared_ptr<DigestChallenge>& challenge() const { return challenge_; }

 private:
  std::string userName_, password_;
  std::shared_ptr<DigestChallenge> challenge_;
  std::shared_ptr<net::HttpClient> inner_;
  CnonceSource cnonce_;
};

// The platform client with negotiated authentication: a request goes out without credentials first;
// a 401 picks Basic or Digest from the camera's challenge, and that choice holds for the rest of the
// client's life. Nothing is logged (address changes go through it as they are).
//
// A camera (scheme, host and port) that has taken this login after such a 401 is remembered for the
// life of the process, with its scheme and its Digest challenge: the next client with the same login
// sends its first request with credentials at once, and negotiates as above only when that request is
// answered 401 (a new nonce, another camera on the address). A login that a camera refused is never
// remembered, so a wrong password costs no more refused attempts than it did.
class NegotiatingHttpClient {
 public:
  enum class Scheme { none, basic, digest };

  NegotiatingHttpClient(std::string userName, std::string password,
                        net::FetchOptions options = net::cameraFetchOptions());
  virtual ~NegotiatingHttpClient();
  NegotiatingHttpClient(const NegotiatingHttpClient&) = delete;
  NegotiatingHttpClient& operator=(const NegotiatingHttpClient&) = delete;

  // The camera's final reply (after the authentication exchange), body complete. Throws on a transport
  // failure, a 401 without challenge, and an unsupported scheme or algorithm.
  virtual Task<net::HttpResponse> send(net::HttpRequest request);
  Task<net::HttpResponse> get(std::string url);
  // Sends `request` without credentials, whatever is remembered, and answers the camera's reply as it
  // came. A 401 chooses Basic or Digest from its challenge as send() does, without sending the request
  // again: the next request carries the login at once. Without a 401 the next request goes without
  // credentials first. For a body-less pre-flight before a body that should go only once (an upload).
  // Throws on a transport failure, a 401 without challenge, and an unsupported scheme.
  Task<net::HttpResponse> probe(net::HttpRequest request);
  // True when the chosen login protects the body (Digest qop auth-int): it must then be at hand whole.
  bool digestsBody() const;
  void close();

  const std::string& userName() const { return userName_; }
  const std::string& password() const { return password_; }
  Scheme chosenScheme() const;
  // The client nonce source of the Digest client that a 401 creates (tests).
  void setCnonceSource(DigestAuthClient::CnonceSource source) { cnonce_ = std::move(source); }
  // Forgets every camera that took a login (tests that watch a first contact).
  static void forgetAcceptedLogins();

 private:
  std::string userName_, password_;
  std::shared_ptr<net::HttpClient> inner_;
  std::unique_ptr<BasicAuthClient> basic_;
  std::unique_ptr<DigestAuthClient> digest_;
  DigestAuthClient::CnonceSource cnonce_;
  bool probed_ = false;

  // Basic or Digest from the challenge of a 401 (Digest when both are offered). Throws when there is
  // none, or only unsupported ones.
  void chooseScheme(const net::HttpResponse& unauthorized);
  // Sends `request` (credentials at once when the camera is remembered) and negotiates on a 401.
  Task<net::HttpResponse> firstSend(net::HttpRequest request);
};

// The camera HTTP client: the negotiating client whose every request and final reply are appended to
// the camera-call log, secrets masked. A failed log write fails the request.
class AuthLoggingHttpClient : public NegotiatingHttpClient {
 public:
  using NegotiatingHttpClient::NegotiatingHttpClient;
  Task<net::HttpResponse> send(net::HttpRequest request) override;
};

}  // namespace cvm
