/*
 * Sends HTTP requests to cameras and answers their 401 challenges with Basic or Digest
 * credentials. A request goes out plain, or with a login the camera took before; a 401 is parsed
 * into challenges, a scheme is chosen and a copy of the request is sent again. The chosen scheme
 * then serves the client's later requests. Clients for the same camera and login share a Digest
 * challenge through a process-wide memory, so its nonce and counter change only under its mutex.
 * The outermost client writes the request and the final reply to the call log.
 */
#include "core/camera/auth_logging_http_client.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/url/parse.hpp>

#include <cctype>
#include <stdexcept>
#include <unordered_map>

#include "core/camera/camera_call_log.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/text_codec.hpp"

namespace cvm {
namespace {

// The buffer fits the largest digest OpenSSL offers; len gives the real size, 16 bytes for MD5 and
// 32 for SHA-256.
std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("Digest failed");
  return toHex(out, len);
}

// Broader than the token of the RFC: "/" and "+" pass, so a token68 is read in one piece up to its
// "=" padding. Bytes above 126 fail whether char is signed or not.
bool isTokenChar(char c) {
  return c > ' ' && c < 127 && c != ',' && c != '=' && c != '"';
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// The request-target of a URL: the path ("/" when empty) and "?" + query when there is one.
std::string requestUri(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) throw std::runtime_error("Invalid URL: " + std::string(url));
  std::string uri(u->encoded_path());
  if (uri.empty()) uri = "/";
  if (u->has_query()) uri += "?" + std::string(u->encoded_query());
  return uri;
}

}  // namespace

// Names match in any letter case, and the first of repeated parameters wins.
std::optional<std::string> AuthChallenge::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Grammar (RFC 7235): challenges separated by commas; a challenge is a scheme token, then either a
// token68 or comma-separated name=value pairs whose value is a token or a quoted string.
std::vector<AuthChallenge> parseChallenges(const std::vector<std::string>& headerValues) {
  std::vector<AuthChallenge> out;
  for (const std::string& value : headerValues) {
    std::string_view s = value;
    std::size_t i = 0;
    auto skipBlanks = [&] { while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i; };
    auto readToken = [&] {
      std::size_t b = i;
      while (i < s.size() && isTokenChar(s[i])) ++i;
      return std::string(s.substr(b, i - b));
    };
    bool inChallenge = false;  // parameters attach to the last scheme of this header value
    while (i < s.size()) {
      skipBlanks();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      // What follows a token decides its role: with "=" it is a parameter, otherwise a new scheme.
      // In 'Digest realm="a b", nonce=x' the word Digest opens a challenge, and realm and nonce
      // are added to it.
      std::string token = readToken();
      if (token.empty()) {  // stray character: skip it
        if (i < s.size()) ++i;
        continue;
      }
      skipBlanks();
      if (i < s.size() && s[i] == '=') {
        ++i;
        skipBlanks();
        std::string v;
        if (i < s.size() && s[i] == '"') {
          for (++i; i < s.size() && s[i] != '"'; ++i) {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // value.
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            v.push_back(s[i]);
          }
          if (i < s.size()) ++i;
        } else {
          std::size_t b = i;
          while (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') ++i;
          v = std::string(s.substr(b, i - b));
        }
        // A parameter that comes before any scheme in this header value is read past and dropped.
        if (inChallenge) out.back().params.emplace_back(std::move(token), std::move(v));
        continue;
      }
      out.push_back(AuthChallenge{token, {}});
      inChallenge = true;
      // A token68 (e.g. "Negotiate abc==") follows its scheme without a comma.
      std::size_t save = i;
      std::string next = readToken();
      skipBlanks();
      // Tells a parameter from token68 padding by the character after "=": in "abc==" it is a
      // second "=", so abc is skipped as a token68; in "realm=x" it is x, so the position goes
      // back and the main loop reads the pair.
      const bool isParam = i < s.size() && s[i] == '=' &&
                           (i + 1 >= s.size() || (s[i + 1] != '=' && s[i + 1] != ',' && s[i + 1] != ' '));
      if (next.empty() || isParam) {
        i = save;
      } else {
        while (i < s.size() && s[i] == '=') ++i;
      }
    }
  }
  return out;
}

std::vector<std::string> challengeHeaders(const net::HttpResponse& response) {
  std::vector<std::string> out;
  for (const auto& [k, v] : response.headers.items())
    if (iequals(k, "www-authenticate")) out.push_back(v);
  return out;
}

// Sets the body and makes its charset explicit for text types: "text/xml" becomes "text/xml;
// charset=utf-8", "application/json" stays as it is, and a missing type becomes plain text. A
// charset already named is kept, even if it is another one.
void setUtf8Body(net::HttpRequest& request, std::string body) {
  request.body = std::move(body);
  auto type = request.headers.get("Content-Type");
  if (!type) {
    request.headers.set("Content-Type", "text/plain; charset=utf-8");
    return;
  }
  std::string value(*type);
  const std::string lower = text::toLower(value);
  if (lower.find("charset=") != std::string::npos) return;
  // Without a ";" find gives npos, and substr then takes the whole value.
  const std::string media(text::trim(std::string_view(lower).substr(0, lower.find(';'))));
  const bool textual = media.starts_with("text/") || media == "application/xml" ||
                       media == "application/xml-external-parsed-entity" || media == "application/xml-dtd" ||
                       media.ends_with("+xml");
  if (textual) request.headers.set("Content-Type", value + "; charset=utf-8");
}

namespace {

// Sending moves the request away, so a second attempt needs a copy made beforehand. The body
// passes through setUtf8Body, which may add or extend the copy's Content-Type.
net::HttpRequest copyOf(const net::HttpRequest& r) {
  net::HttpRequest c;
  c.method = r.method;
  c.url = r.url;
  c.headers = r.headers;
  setUtf8Body(c, r.body);
  c.bodySource = r.bodySource;
  return c;
}

}  // namespace

// ---- Basic ----

BasicAuthClient::BasicAuthClient(std::string userName, std::string password, std::shared_ptr<net::HttpClient> inner)
    : userName_(std::move(userName)), password_(std::move(password)), inner_(std::move(inner)) {}

// The pair is encoded as Latin-1 where it can be, otherwise its UTF-8 bytes are used: "é" goes out
// as the single byte E9, not as C3 A9.
std::string BasicAuthClient::headerValue(std::string_view userName, std::string_view password) {
  std::string credentials = std::string(userName) + ":" + std::string(password);
  return "Basic " + base64Encode(text::utf8ToLatin1(credentials).value_or(credentials));
}

// Sends the login with the first attempt and returns the reply as it is; a 401 is left to the
// caller.
Task<net::HttpResponse> BasicAuthClient::send(net::HttpRequest request) {
  request.headers.set("Authorization", headerValue(userName_, password_));
  auto reply = co_await inner_->send(std::move(request));
  co_return reply;
}

// ---- Digest ----

DigestAuthClient::DigestAuthClient(std::string userName, std::string password,
                                   const std::vector<std::string>& challengeHeaders,
                                   std::shared_ptr<net::HttpClient> inner, CnonceSource cnonce)
    : DigestAuthClient(std::move(userName), std::move(password), std::make_shared<DigestChallenge>(), std::move(inner),
                       std::move(cnonce)) {
  // Runs after the delegated constructor, which has already put a new, empty challenge in place to
  // be filled.
  readChallenge(challengeHeaders);
}

// Joins a challenge that other clients may be using, so they all draw their counts from one nonce.
// An empty cnonce source falls back to randomCnonce.
DigestAuthClient::DigestAuthClient(std::string userName, std::string password,
                                   std::shared_ptr<DigestChallenge> challenge, std::shared_ptr<net::HttpClient> inner,
                                   CnonceSource cnonce)
    : userName_(std::move(userName)),
      password_(std::move(password)),
      challenge_(std::move(challenge)),
      inner_(std::move(inner)),
      cnonce_(cnonce ? std::move(cnonce) : CnonceSource(&DigestAuthClient::randomCnonce)) {}

// Locked because another client that shares the challenge may be replacing it.
bool DigestAuthClient::digestsBody() const {
  std::lock_guard lock(challenge_->mutex);
  return challenge_->qop == "auth-int";
}

// 16 random bytes give 32 hex digits; a failing generator throws, and no weaker source takes its
// place.
std::string DigestAuthClient::randomCnonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random source");
  return toHex(bytes, sizeof bytes);
}

// Takes the first Digest challenge and ignores further ones. A parameter it lacks keeps its
// earlier value, and without any Digest challenge the state does not change.
void DigestAuthClient::readChallenge(const std::vector<std::string>& headerValues) {
  for (const AuthChallenge& c : parseChallenges(headerValues)) {
    if (!iequals(c.scheme, "Digest")) continue;
    DigestChallenge& d = *challenge_;
    std::lock_guard lock(d.mutex);
    if (auto v = c.param("algorithm")) d.algorithm = *v;
    if (auto v = c.param("qop")) {
      // A list such as "auth,auth-int": the first entry is used.
      d.qop = std::string(text::trim(std::string_view(*v).substr(0, v->find(','))));
    }
    if (auto v = c.param("realm")) d.realm = *v;
    if (auto v = c.param("nonce")) d.nonce = *v;
    if (auto v = c.param("opaque")) d.opaque = *v;
    // The count belongs to a nonce, so the next request starts again at 00000001.
    d.nonceCount = 0;
    return;
  }
}

// Builds the Authorization value for one request and uses up one count of the nonce. Gives nothing
// when no nonce is known, or when a challenge without qop has been used once; the request then
// goes out without a login and can draw a new challenge.
std::optional<std::string> DigestAuthClient::nextAuthorization(std::string_view method, std::string_view url,
                                                               std::string_view body) {
  std::string givenAlgorithm, qop, realm, nonce, opaque;
  unsigned nonceCount = 0;
  {
    // Copies the challenge and takes the count under one lock, so clients that share a nonce never
    // send the same count for it. Hashing and the cnonce source run after the lock is released.
    DigestChallenge& d = *challenge_;
    std::lock_guard lock(d.mutex);
    if (d.nonce.empty() || (d.nonceCount != 0 && d.qop.empty())) return std::nullopt;
    givenAlgorithm = d.algorithm, qop = d.qop, realm = d.realm, nonce = d.nonce, opaque = d.opaque;
    nonceCount = ++d.nonceCount;
  }
  // MD5 is the standard's default. The name goes back in the header as the camera wrote it; the
  // upper-case form serves only for comparing.
  const std::string algorithm = givenAlgorithm.empty() ? "MD5" : givenAlgorithm;
  const std::string upper = [&] {
    std::string u = algorithm;
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
  }();
  const bool sess = upper == "MD5-SESS" || upper == "SHA-256-SESS";
  if (upper != "MD5" && upper != "SHA-256" && !sess) throw std::runtime_error("Unsupported algorithm");
  if (realm.empty()) throw std::runtime_error("Digest challenge without realm");
  const EVP_MD* md = upper.starts_with("MD5") ? EVP_md5() : EVP_sha256();
  auto H = [md](std::string_view x) { return digestHex(md, x); };

  // Eight hex digits and the terminator: count 26 becomes "0000001a".
  char ncBuf[9];
  std::snprintf(ncBuf, sizeof ncBuf, "%08x", nonceCount);
  const std::string nc = ncBuf;
  // Drawn once per request, since the session hash, the response and the header must all carry the
  // same value.
  const std::string cnonce = cnonce_();
  const std::string uri = requestUri(url);

  std::string ha1 = H(userName_ + ":" + realm + ":" + password_);
  // The session variants hash the first result again with both nonces, so ha1 differs from request
  // to request.
  if (sess) ha1 = H(ha1 + ":" + nonce + ":" + cnonce);
  // With "auth-int" the body's hash becomes part of the response; otherwise only method and target
  // are covered.
  const std::string ha2 = qop == "auth-int" ? H(std::string(method) + ":" + uri + ":" + H(body))
                                             : H(std::string(method) + ":" + uri);
  std::optional<std::string> response;
  if (qop.empty()) response = H(ha1 + ":" + nonce + ":" + ha2);
  else if (qop == "auth" || qop == "auth-int")
    response = H(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);

  std::string out = "Digest ";
  bool first = true;
  // Leaves out empty values, so a challenge without opaque or qop gets none back. The separator
  // depends on first because any entry may be skipped.
  auto add = [&](const char* name, const std::string& value, bool quoted) {
    if (value.empty()) return;
    if (!first) out += ", ";
    first = false;
    out += std::string(name) + "=" + (quoted ? "\"" + value + "\"" : value);
  };
  add("username", userName_, true);
  add("realm", realm, true);
  add("nonce", nonce, true);
  add("uri", uri, true);
  add("qop", qop, false);
  add("nc", nc, false);
  add("cnonce", cnonce, true);
  add("opaque", opaque, true);
  add("algorithm", algorithm, false);
  if (response) add("response", *response, true);
  return out;
}

// Sends with the current nonce if there is one and, on a 401, reads the new challenge and tries
// once more. A second 401 goes back to the caller, so a wrong password cannot loop.
Task<net::HttpResponse> DigestAuthClient::send(net::HttpRequest request) {
  if (auto auth = nextAuthorization(request.method, request.url, request.body))
    request.headers.set("Authorization", *auth);
  net::HttpRequest again = copyOf(request);
  net::HttpResponse reply = co_await inner_->send(std::move(request));
  if (reply.status != 401) co_return reply;
  auto challenge = challengeHeaders(reply);
  if (challenge.empty()) throw std::runtime_error("401 Unauthorized without a WWW-Authenticate header");
  readChallenge(challenge);
  // The copy was taken after the header was set; without this the old answer would go out again
  // whenever no new one can be built.
  again.headers.remove("Authorization");
  if (auto auth = nextAuthorization(again.method, again.url, again.body)) again.headers.set("Authorization", *auth);
  auto last = co_await inner_->send(std::move(again));
  co_return last;
}

// ---- the camera client ----

NegotiatingHttpClient::NegotiatingHttpClient(std::string userName, std::string password, net::FetchOptions options)
    : userName_(std::move(userName)),
      password_(std::move(password)),
      inner_(std::make_shared<net::HttpClient>(std::move(options))) {}

NegotiatingHttpClient::~NegotiatingHttpClient() = default;

// No scheme is reported until a challenge or a remembered login has set one.
NegotiatingHttpClient::Scheme NegotiatingHttpClient::chosenScheme() const {
  return digest_ ? Scheme::digest : basic_ ? Scheme::basic : Scheme::none;
}

void NegotiatingHttpClient::close() { inner_->close(); }

Task<net::HttpResponse> NegotiatingHttpClient::get(std::string url) {
  net::HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  auto reply = co_await send(std::move(r));
  co_return reply;
}

namespace {

// Cameras that took a login after a 401, by camera and login: Basic, or Digest with the challenge
// that the camera's clients share. Process-wide; bounded (a site has a few hundred cameras).
class AcceptedLogins {
 public:
  struct Entry {
    std::shared_ptr<DigestChallenge> digest;  // none: Basic
  };

  static AcceptedLogins& instance() {
    static AcceptedLogins memory;
    return memory;
  }

  // Hands out a copy, whose shared pointer keeps the challenge alive even if the entry is
  // forgotten meanwhile.
  std::optional<Entry> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void remember(const std::string& key, Entry entry) {
    std::lock_guard lock(mutex_);
    // A new key at the limit empties the whole memory. The cost is small: a camera's next new
    // client goes through the 401 exchange again.
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
    entries_[key] = std::move(entry);
  }
  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The camera (scheme, host and port) and the login, the password only as a digest; empty for a URL
// that does not parse (nothing is remembered for it).
std::string acceptedLoginKey(std::string_view url, const std::string& userName, const std::string& password) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return {};
  const std::string scheme = text::toLower(std::string(u->scheme()));
  std::string port = u->has_port() ? std::string(u->port()) : scheme == "https" ? "443" : "80";
  return scheme + "://" + text::toLower(std::string(u->encoded_host())) + ":" + port + "\n" +
         sha256Hex(userName + "\n" + password);
}

}  // namespace

void NegotiatingHttpClient::forgetAcceptedLogins() { AcceptedLogins::instance().clear(); }

// Once a scheme is set its client handles the request. While none is set, each request takes the
// firstSend path, including those after a reply that asked for no login.
Task<net::HttpResponse> NegotiatingHttpClient::send(net::HttpRequest request) {
  net::HttpResponse reply;
  if (digest_) {
    reply = co_await digest_->send(std::move(request));
  } else if (basic_) {
    reply = co_await basic_->send(std::move(request));
  } else {
    reply = co_await firstSend(std::move(request));
  }
  co_return reply;
}

void NegotiatingHttpClient::chooseScheme(const net::HttpResponse& unauthorized) {
  // Both are cleared first, so a throw below leaves no old scheme behind and at most one is ever
  // set.
  digest_.reset();
  basic_.reset();
  auto challenge = challengeHeaders(unauthorized);
  if (challenge.empty()) throw std::runtime_error("401 Unauthorized without a WWW-Authenticate header");
  bool digest = false, basic = false;
  for (const auto& c : parseChallenges(challenge)) {
    digest = digest || iequals(c.scheme, "Digest");
    basic = basic || iequals(c.scheme, "Basic");
  }
  // Digest wins over Basic whatever the order of the headers, which keeps the password itself off
  // the wire when the camera offers both.
  if (digest) digest_ = std::make_unique<DigestAuthClient>(userName_, password_, challenge, inner_, cnonce_);
  else if (basic) basic_ = std::make_unique<BasicAuthClient>(userName_, password_, inner_);
  else
    throw std::runtime_error("Bad state: Unsupported authenticate scheme in WWW-Authenticate header " +
                             joined(challenge));
}

// Sends the request without adding a login. A 401 sets the scheme but is still returned, so
// sending the real request is up to the caller.
Task<net::HttpResponse> NegotiatingHttpClient::probe(net::HttpRequest request) {
  probed_ = true;
  net::HttpResponse reply = co_await inner_->send(std::move(request));
  if (reply.status == 401) chooseScheme(reply);
  co_return reply;
}

bool NegotiatingHttpClient::digestsBody() const { return digest_ && digest_->digestsBody(); }

// Handles a request while no scheme is chosen: tries a remembered login or none, and on a 401
// chooses the scheme anew and sends the copy. The Digest client may retry once itself, so one call
// can make three exchanges.
Task<net::HttpResponse> NegotiatingHttpClient::firstSend(net::HttpRequest request) {
  AcceptedLogins& accepted = AcceptedLogins::instance();
  // After a probe that drew no challenge the login stays back until a 401 asks for it.
  const std::string key = probed_ ? std::string() : acceptedLoginKey(request.url, userName_, password_);
  // Taken before any login is added, so the second attempt does not carry a refused one.
  net::HttpRequest copy = copyOf(request);
  net::HttpResponse reply;
  std::optional<AcceptedLogins::Entry> known;
  if (!key.empty()) known = accepted.find(key);
  if (known && known->digest) {
    digest_ = std::make_unique<DigestAuthClient>(userName_, password_, known->digest, inner_, cnonce_);
    // Only the header is borrowed here. The Digest client's own send would answer a 401 itself,
    // and a camera that has changed to Basic would not get a new choice of scheme.
    if (auto auth = digest_->nextAuthorization(request.method, request.url, request.body))
      request.headers.set("Authorization", *auth);
    reply = co_await inner_->send(std::move(request));
  } else if (known) {
    basic_ = std::make_unique<BasicAuthClient>(userName_, password_, inner_);
    reply = co_await basic_->send(std::move(request));
  } else {
    reply = co_await inner_->send(std::move(request));
  }
  if (reply.status != 401) co_return reply;

  // The 401 of the exchange stays inside the client: callers (and the log) see the final reply.
  if (known) accepted.forget(key);
  // Throws when the camera offers neither scheme; by then the refused login is already forgotten.
  chooseScheme(reply);
  if (digest_) reply = co_await digest_->send(std::move(copy));
  else reply = co_await basic_->send(std::move(copy));
  // Any status but 401 counts as an accepted login, even a 404. A null challenge marks the entry
  // as Basic.
  if (reply.status != 401 && !key.empty())
    accepted.remember(key, AcceptedLogins::Entry{digest_ ? digest_->challenge() : nullptr});
  co_return reply;
}

// Logs the request as the caller gave it, before a login is added, then the final reply. If
// sending throws, the request block stands in the log without a reply.
Task<net::HttpResponse> AuthLoggingHttpClient::send(net::HttpRequest request) {
  // Arguments of co_await calls are named: GCC 12 mishandles temporaries in co_await expressions.
  std::string requestBlock = CameraCallLog::requestBlock(request);
  co_await CameraCallLog::append(std::move(requestBlock));
  // Copied first because the request is moved into the send and the reply's log block still needs
  // the address.
  const std::string url = request.url;
  net::HttpResponse reply = co_await NegotiatingHttpClient::send(std::move(request));
  std::string responseBlock = CameraCallLog::responseBlock(reply, url);
  co_await CameraCallLog::append(std::move(responseBlock));
  co_return reply;
}

}  // namespace cvm
