/*
 * Serves HTTP and HTTPS from one shared Impl, which keeps the settings, the key=value store and
 * the request log behind a mutex. A request goes through Impl::handle, which records it, looks for
 * an extra route, checks the login where one is needed, applies a fault and builds the reply. The
 * mutex is released during waits and route handlers, so settings can change in the middle of a
 * request. On shutdown, stop() first cancels the waiting requests, then stops the servers and lets
 * them go.
 */
#include "support/fake_camera.hpp"

#include <algorithm>
#include <functional>

#include "util/digest.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <boost/asio/steady_timer.hpp>

#include <set>
#include <stdexcept>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/server/http_server.hpp"

namespace cvm::test {
namespace {

// An empty name or one that begins with MD5 selects MD5, anything else SHA-256. "MD5-sess"
// therefore hashes with MD5 here; the extra session step is left to digestOk.
std::string hashHex(const std::string& algorithm, std::string_view data) {
  const bool md5 = algorithm.empty() || iequals(algorithm.substr(0, 3), "MD5");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md5 ? EVP_md5() : EVP_sha256(), nullptr);
  return toHex(out, len);
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(bytes));
  return toHex(b.data(), bytes);
}

std::string decodeBase64(std::string_view in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so one byte is taken off for each
  // "=" at the end. "YWRtaW46dm9ycHk=" has 16 characters: 12 bytes come back, and 11 remain for
  // "admin:vorpy".
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Raw query pairs in order, percent-decoded ("+" stays a plus).
std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // Empty pairs are skipped and a name without "=" gets an empty value: "a=1&&b" gives (a, 1)
    // and (b, "").
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace_back(percentDecode(pair.substr(0, eq), false),
                     eq == std::string_view::npos ? std::string{} : percentDecode(pair.substr(eq + 1), false));
  }
  return out;
}

}  // namespace

TestCertificate makeSelfSignedCertificate(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("cannot make a test key");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which the subject alternative name
  // extension needs.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The validity starts an hour in the past, so a clock that is slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer and subject are the same name and the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,IP:::1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extension set above;
  // a later change would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  auto toPem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // The data pointer refers to memory owned by the BIO, so the text is copied before BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  TestCertificate out;
  out.certificatePem = toPem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.privateKeyPem = toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct FakeCamera::Impl {
  asio::any_io_executor ex;
  mutable std::mutex mutex;
  FakeCameraOptions options;
  // A vector rather than a map, so that reads list the keys in the order they were first stored.
  // Lookups go through find(), which is linear.
  std::vector<std::pair<std::string, std::string>> store;  // insertion order
  std::map<std::string, std::string> valid;
  bool reportMissingGroups = false;
  std::map<std::string, Reply> canned;
  std::map<std::string, Fault> faults;
  struct ExtraRoute {
    std::string prefix;
    RouteHandler handler;
    bool requireAuth;
  };
  std::vector<ExtraRoute> routes;
  std::vector<RecordedRequest> recorded;
  // Grows with each Digest challenge and is not emptied, so a client can go on using a nonce from
  // an earlier 401.
  std::set<std::string> nonces;  // issued Digest nonces
  // The waiting coroutine owns its timer. The weak pointers let stop() reach the timers still in
  // use without keeping finished ones alive.
  std::vector<std::weak_ptr<asio::steady_timer>> waits;  // delays and hangs, cut short by stop()
  std::optional<TestCertificate> certificate;
  std::unique_ptr<http::HttpServer> http, https;
  unsigned short httpPort = 0, httpsPort = 0;  // kept after stop()

  // The servers' accept and sweep coroutines run on `ex`: the servers go there too, behind what
  // stop() queued for those coroutines.
  void dropServers() {
    http.reset();
    https.reset();
  }

  std::string* find(const std::string& key) {
    for (auto& [k, v] : store)
      if (k == key) return &v;
    return nullptr;
  }

  // Call with the mutex held: it reads the options and remembers the new nonce, without which
  // digestOk would refuse the client's answer.
  std::string digestChallenge() {
    const FakeDigest& d = options.digest;
    std::string nonce = randomHex(16);
    nonces.insert(nonce);
    std::string c = "Digest realm=\"" + d.realm + "\"";
    if (!d.qop.empty()) c += ", qop=\"" + d.qop + "\"";
    c += ", nonce=\"" + nonce + "\"";
    if (d.opaque) c += ", opaque=\"" + randomHex(8) + "\"";
    if (!d.algorithm.empty()) c += ", algorithm=" + d.algorithm;
    return c;
  }

  Reply unauthorized() {
    Reply r = Reply::text(401, "Unauthorized");
    switch (options.auth) {
      case FakeAuth::basic: r.headers.add("WWW-Authenticate", "Basic realm=\"" + options.digest.realm + "\""); break;
      case FakeAuth::digest: r.headers.add("WWW-Authenticate", digestChallenge()); break;
      case FakeAuth::basicAndDigest:
        if (options.separateChallengeHeaders) {
          r.headers.add("WWW-Authenticate", "Basic realm=\"" + options.digest.realm + "\"");
          r.headers.add("WWW-Authenticate", digestChallenge());
        } else {
          r.headers.add("WWW-Authenticate", "Basic realm=\"" + options.digest.realm + "\", " + digestChallenge());
        }
        break;
      case FakeAuth::unsupported: r.headers.add("WWW-Authenticate", "Negotiate"); break;
      case FakeAuth::noChallenge:
      case FakeAuth::none: break;
    }
    return r;
  }

  bool basicOk(std::string_view value) {
    // The first 6 characters are "Basic ", which authorised() has already checked. The split is at
    // the first colon, so a password may contain colons but a user name may not.
    auto creds = decodeBase64(value.substr(6));
    auto colon = creds.find(':');
    if (colon == std::string::npos) return false;
    auto it = options.users.find(creds.substr(0, colon));
    return it != options.users.end() && it->second == creds.substr(colon + 1);
  }

  // Recomputes the response hash from the stored password and compares it with the one the client
  // sent. User, realm, nonce and uri are checked first; uri must equal the raw request target,
  // query included.
  bool digestOk(std::string_view value, const Request& req) {
    // An Authorization value has the same form as a challenge, a scheme followed by name=value
    // parameters, so the challenge parser reads it too.
    auto challenges = parseChallenges({std::string(value)});
    if (challenges.empty() || !iequals(challenges[0].scheme, "Digest")) return false;
    const AuthChallenge& c = challenges[0];
    auto get = [&](const char* n) { return c.param(n).value_or(""); };
    auto user = options.users.find(get("username"));
    if (user == options.users.end() || get("realm") != options.digest.realm || !nonces.contains(get("nonce")) ||
        get("uri") != req.target)
      return false;
    // A client that names no algorithm means MD5. The name is compared with the configured one
    // only when the challenge names one.
    const std::string algorithm = get("algorithm").empty() ? "MD5" : get("algorithm");
    if (!options.digest.algorithm.empty() && !iequals(algorithm, options.digest.algorithm)) return false;
    const std::string qop = get("qop"), nonce = get("nonce"), nc = get("nc"), cnonce = get("cnonce");
    auto H = [&](std::string_view x) { return hashHex(algorithm, x); };
    std::string ha1 = H(user->first + ":" + options.digest.realm + ":" + user->second);
    // The session variants hash the first result again together with the nonce and the cnonce.
    if (algorithm.ends_with("-sess") || algorithm.ends_with("-SESS")) ha1 = H(ha1 + ":" + nonce + ":" + cnonce);
    // With auth-int the body hash becomes part of the second hash, so a changed body changes the
    // expected response.
    std::string ha2 = qop == "auth-int" ? H(req.method + ":" + req.target + ":" + H(req.body)) : H(req.method + ":" + req.target);
    // Without a qop the older, shorter formula applies, which leaves out nc and cnonce.
    std::string expected = qop.empty() ? H(ha1 + ":" + nonce + ":" + ha2)
                                       : H(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    return get("response") == expected;
  }

  bool authorised(const Request& req) {
    auto value = req.headers.get("Authorization");
    switch (options.auth) {
      case FakeAuth::none: return true;
      case FakeAuth::basic: return value && value->starts_with("Basic ") && basicOk(*value);
      case FakeAuth::digest: return value && value->starts_with("Digest ") && digestOk(*value, req);
      case FakeAuth::basicAndDigest:
        return value && ((value->starts_with("Basic ") && basicOk(*value)) ||
                         (value->starts_with("Digest ") && digestOk(*value, req)));
      case FakeAuth::unsupported:
      case FakeAuth::noChallenge: return false;
    }
    return false;
  }

  // Call with the mutex held. Reads filter the store by the group parameters, and a request
  // without any group gets an empty body. An unknown action is reported in the text only: the
  // status is 200 in every case.
  Reply elementCgi(const Request& req) {
    auto pairs = queryPairs(req.query);
    std::string action;
    std::vector<std::string> groups;
    for (const auto& [k, v] : pairs) {
      if (k == "action") action = v;
      else if (k == "group") groups.push_back(v);
    }
    std::string body;
    if (action == "read" || action == "explain") {
      auto inGroup = [](const std::string& key, const std::string& g) {
        // A group matches its own key and the keys below it, at a dot: "Time" matches "Time" and
        // "Time.NTP.Enabled" but not "Timer". "Time.*" matches through its prefix "Time.". The
        // empty test must come first because g.back() needs a character.
        if (g.empty() || g == "*" || key == g || key.starts_with(g.back() == '.' ? g : g + ".")) return true;
        return g.ends_with(".*") && key.starts_with(std::string_view(g).substr(0, g.size() - 1));
      };
      auto lines = [&](const std::function<bool(const std::string&)>& matches) {
        std::string out;
        for (const auto& [k, v] : store) {
          if (!matches(k)) continue;
          out += k + "=" + v + "\n";
          if (action == "explain")
            if (auto it = valid.find(k); it != valid.end()) out += k + ".Valid=" + it->second + "\n";
        }
        return out;
      };
      if (reportMissingGroups) {
        // Group by group, a group without any key as the camera's error line.
        for (const auto& g : groups) {
          const std::string part = lines([&](const std::string& key) { return inGroup(key, g); });
          body += part.empty() ? "[Error 400]: param value " + g + "\n" : part;
        }
      } else {
        // One pass over the store, so a key that several groups match appears once. The
        // group-by-group branch above repeats it for each of them.
        body = lines([&](const std::string& key) {
          return std::any_of(groups.begin(), groups.end(), [&](const std::string& g) { return inGroup(key, g); });
        });
      }
    } else if (action == "update") {
      for (const auto& [k, v] : pairs) {
        // These two parameters steer the request and are neither stored nor echoed. Every other
        // pair is written in turn, so for a repeated key the last value stays.
        if (k == "action" || k == "ImageSourceId") continue;
        if (std::string* slot = find(k)) *slot = v;
        else store.emplace_back(k, v);
        body += k + "=" + v + "\n";
      }
    } else {
      body = "Error 400: unknown action\n";
    }
    return Reply::text(200, std::move(body), "text/plain");
  }

  Task<Reply> handle(Request& req, bool secure) {
    std::unique_lock lock(mutex);
    // Recorded before the login check and the faults, so requests that end in a 401, a drop or a
    // hang are in the log too.
    recorded.push_back(RecordedRequest{req.method, req.target, req.headers, req.body, secure});
    const std::string path = "/" + req.path;
    const ExtraRoute* extra = nullptr;
    for (const auto& r : routes)
      if (path.starts_with(r.prefix)) {
        // The first registered prefix that matches wins, so "/onvif/" registered before
        // "/onvif/media" takes the requests for both.
        extra = &r;
        break;
      }
    // A path without an extra route needs the login, even when the answer would be a 404.
    if ((!extra || extra->requireAuth) && !authorised(req)) co_return unauthorized();
    std::optional<Fault> fault;
    // A copy, so clearFaults() during the wait below does not change the fault of this request.
    if (auto it = faults.find(path); it != faults.end()) fault = it->second;
    if (fault && fault->drop) throw http::DropConnection{};
    if (fault && (fault->hang || fault->delay.count() > 0)) {
      auto timer = std::make_shared<asio::steady_timer>(ex);
      // A hang has no real expiry; only the cancel in stop() ends it. The cancelled wait then
      // throws out of this coroutine, so no reply is built.
      if (fault->hang) timer->expires_at(asio::steady_timer::time_point::max());
      else timer->expires_after(fault->delay);
      std::erase_if(waits, [](const auto& w) { return w.expired(); });
      waits.push_back(timer);
      // The lock must not be held across the wait: setters and other requests would block for as
      // long as it lasts.
      lock.unlock();
      co_await timer->async_wait(asio::use_awaitable);
      lock.lock();
    }
    Reply reply;
    if (extra) {
      // The copy stays valid while the lock is released and route() may make the vector grow.
      RouteHandler handler = extra->handler;
      lock.unlock();
      reply = co_await handler(req);
      lock.lock();
    } else if (path == "/kAPI/element.cgi") {
      reply = elementCgi(req);
    } else if (auto it = canned.find(path); it != canned.end()) {
      reply = it->second;
    } else {
      reply = Reply::text(404, "Not Found");
    }
    // The knobs overwrite parts of the finished reply, whether it came from a route, the store, a
    // canned entry or the 404. Knobs that are not set leave their part as it is.
    if (fault) {
      if (fault->status) reply.status = *fault->status;
      if (fault->body) reply.body = *fault->body;
      if (fault->contentType) reply.headers.set("Content-Type", *fault->contentType);
    }
    co_return reply;
  }

  std::unique_ptr<http::HttpServer> makeServer(std::shared_ptr<Impl> self, bool secure) {
    http::ServerOptions o;
    if (secure) {
      if (!certificate) certificate = makeSelfSignedCertificate("fake-camera");
      o.tls = http::TlsFiles{certificate->certificatePem, certificate->privateKeyPem};
    }
    // Impl owns the server and the server owns this handler, so a strong pointer would form a
    // cycle. The handler locks the weak pointer for each request, which keeps Impl alive until
    // that request is done.
    std::weak_ptr<Impl> weak = self;
    return std::make_unique<http::HttpServer>(
        ex,
        [weak, secure](Request& req) -> Task<Reply> {
          auto impl = weak.lock();
          if (!impl) throw http::DropConnection{};
          co_return co_await impl->handle(req, secure);
        },
        std::move(o));
  }
};

FakeCamera::FakeCamera(FakeCameraOptions options, asio::any_io_executor ex) : impl_(std::make_shared<Impl>()) {
  impl_->ex = ex;
  impl_->options = std::move(options);
}

FakeCamera::~FakeCamera() {
  const auto* io = impl_->ex.target<asio::io_context::executor_type>();
  // On the io_context's own thread the servers can go right here, with impl_. Elsewhere, or with
  // another kind of executor, they are handed over by the post below.
  if (io && io->running_in_this_thread()) return;
  // The servers belong to the executor (a stop() spawned there may still be running): they are let go
  // there, or with its queue when nothing runs it any more.
  auto ex = impl_->ex;
  asio::post(ex, [impl = std::move(impl_)] { impl->dropServers(); });
}

void FakeCamera::listenHttp(const std::string& address, unsigned short port) {
  impl_->http = impl_->makeServer(impl_, false);
  impl_->http->listen(address, port);
  // Read back from the server because port 0 lets the system choose. The copy still answers
  // httpPort() after the server is gone.
  impl_->httpPort = impl_->http->port();
}

void FakeCamera::listenHttps(const std::string& address, unsigned short port) {
  impl_->https = impl_->makeServer(impl_, true);
  impl_->https->listen(address, port);
  impl_->httpsPort = impl_->https->port();
}

unsigned short FakeCamera::httpPort() const { return impl_->httpPort; }
unsigned short FakeCamera::httpsPort() const { return impl_->httpsPort; }

Task<void> FakeCamera::stop() {
  // The local pointer keeps Impl alive across the awaits below, even if the camera object is
  // destroyed meanwhile.
  auto impl = impl_;
  {
    // The waits are cancelled first, since a hanging request would not end by itself. The lock
    // covers this block only and is released before the first co_await.
    std::lock_guard l(impl->mutex);
    for (auto& w : impl->waits)
      if (auto t = w.lock()) t->cancel();
  }
  if (impl->http) co_await impl->http->stop();
  if (impl->https) co_await impl->https->stop();
  impl->dropServers();
}

void FakeCamera::setAuth(FakeAuth auth, bool separateChallengeHeaders) {
  std::lock_guard l(impl_->mutex);
  impl_->options.auth = auth;
  impl_->options.separateChallengeHeaders = separateChallengeHeaders;
}
void FakeCamera::setDigest(FakeDigest digest) {
  std::lock_guard l(impl_->mutex);
  impl_->options.digest = std::move(digest);
}
void FakeCamera::setUser(const std::string& user, const std::string& password) {
  std::lock_guard l(impl_->mutex);
  impl_->options.users[user] = password;
}
void FakeCamera::set(const std::string& key, const std::string& value) {
  std::lock_guard l(impl_->mutex);
  if (std::string* slot = impl_->find(key)) *slot = value;
  else impl_->store.emplace_back(key, value);
}
void FakeCamera::erase(const std::string& key) {
  std::lock_guard l(impl_->mutex);
  std::erase_if(impl_->store, [&](const auto& kv) { return kv.first == key; });
}
std::optional<std::string> FakeCamera::value(const std::string& key) const {
  std::lock_guard l(impl_->mutex);
  if (std::string* slot = impl_->find(key)) return *slot;
  return std::nullopt;
}
void FakeCamera::setValid(const std::string& key, const std::string& validText) {
  std::lock_guard l(impl_->mutex);
  // Shows up only in action=explain, and only while the key itself is in the store.
  impl_->valid[key] = validText;
}
void FakeCamera::reportMissingGroups(bool report) {
  std::lock_guard l(impl_->mutex);
  impl_->reportMissingGroups = report;
}
void FakeCamera::setCanned(const std::string& path, Reply reply) {
  std::lock_guard l(impl_->mutex);
  // Used only when no extra route matches and the path is not /kAPI/element.cgi, both of which
  // come first.
  impl_->canned[path] = std::move(reply);
}
void FakeCamera::setFault(const std::string& path, Fault fault) {
  std::lock_guard l(impl_->mutex);
  // Replaces the whole fault of that path; knobs from an earlier call are not merged in.
  impl_->faults[path] = std::move(fault);
}
void FakeCamera::clearFaults() {
  std::lock_guard l(impl_->mutex);
  impl_->faults.clear();
}
void FakeCamera::route(std::string pathPrefix, RouteHandler handler, bool requireAuth) {
  std::lock_guard l(impl_->mutex);
  impl_->routes.push_back({std::move(pathPrefix), std::move(handler), requireAuth});
}
std::vector<RecordedRequest> FakeCamera::requests() const {
  std::lock_guard l(impl_->mutex);
  // Returns a copy made under the lock, so the caller can go through it while new requests arrive.
  return impl_->recorded;
}
std::size_t FakeCamera::requestCount() const {
  std::lock_guard l(impl_->mutex);
  return impl_->recorded.size();
}
void FakeCamera::clearRequests() {
  std::lock_guard l(impl_->mutex);
  impl_->recorded.clear();
}
const std::string& FakeCamera::certificatePem() const {
  std::lock_guard l(impl_->mutex);
  // Made on first use and then kept, so the text is the same before and after listenHttps(), and
  // the returned reference lasts as long as Impl.
  if (!impl_->certificate) impl_->certificate = makeSelfSignedCertificate("fake-camera");
  return impl_->certificate->certificatePem;
}

}  // namespace cvm::test
