#include "core/camera/http_transport.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>

#include <poll.h>
#include <sys/resource.h>

#include "core/camera/fifo_budget.hpp"
#include "core/camera/http_transport_stream.hpp"
#include "core/settings/preference_helper.hpp"

namespace cvm::net {

namespace detail {

std::string describe(const beast::error_code& ec, const char* stage) {
  if (ec == beast::error::timeout) return std::string(stage) + " timed out";
  if (ec == asio::error::connection_refused) return "Connection refused";
  if (ec == asio::error::connection_reset) return "Connection reset by peer";
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) return "Host unreachable";
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == bhttp::error::partial_message)
    return "Connection closed before the full reply was received";
  if (ec == bhttp::error::body_limit) return "Reply body exceeds the limit";
  if (ec == bhttp::error::header_limit) return "Reply header exceeds the limit";
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category())
    return "TLS failure: " + ec.message();
  return std::string(stage) + " failed: " + ec.message();
}

namespace {

// The bytes of the replies of one kind being received, and how many of those replies hold some and
// how many of these wait for more: when every one of them waits, none will give any back, so the last
// to begin waiting gives way (fails as busy, its bytes go back) rather than all waiting until their
// time runs out.
struct ReplyBudget {
  FifoBudget bytes;
  std::atomic<int> holders{0}, holdersWaiting{0};
};

// Process-wide, and never destroyed: a coroutine that the loop destroys at its end may still give
// its share back.
ReplyBudget& fileReplies() {
  static auto* b = new ReplyBudget;
  return *b;
}
ReplyBudget& smallReplies() {
  static auto* b = new ReplyBudget;
  return *b;
}
ReplyBudget& replyBudgetOf(const FetchOptions& o) { return o.maxBody <= kSmallReplyLimit ? smallReplies() : fileReplies(); }
FifoBudget& cameraConnections() {
  static auto* b = new FifoBudget;
  return *b;
}

}  // namespace

Task<bool> ReplyHold::cover(std::size_t bytes) {
  const std::size_t budget = std::max<std::size_t>(options_.replyBudget, 1);
  // One reply may take the whole budget, and overrun it by one read at most.
  const std::size_t target = std::min(bytes, budget);
  if (held_ >= target) co_return true;
  // Taken in whole read steps, so that a reply asks the budget once per read at most.
  const std::size_t want = (target - held_ + kReadStep - 1) / kReadStep * kReadStep;
  const std::size_t n = std::min(want, budget - held_);
  ReplyBudget& from = replyBudgetOf(options_);
  const bool holder = held_ > 0;
  if (holder && !from.bytes.tryTake(n, budget)) {
    if (from.holdersWaiting.load() + 1 >= from.holders.load()) {
      ranOut_ = true;
      co_return false;
    }
    struct Waiting {
      std::atomic<int>& count;
      explicit Waiting(std::atomic<int>& c) : count(c) { ++count; }
      ~Waiting() { --count; }
    } waiting(from.holdersWaiting);
    const bool got = co_await from.bytes.take(n, budget, deadline_);
    if (!got) {
      ranOut_ = true;
      co_return false;
    }
  } else if (!holder) {
    const bool got = co_await from.bytes.take(n, budget, deadline_);
    if (!got) {
      ranOut_ = true;
      co_return false;
    }
    ++from.holders;
  }
  held_ += n;
  co_return true;
}

void ReplyHold::release() {
  if (held_ == 0) return;
  ReplyBudget& from = replyBudgetOf(options_);
  from.bytes.give(held_);
  --from.holders;
  held_ = 0;
}

}  // namespace detail

namespace {

using namespace detail;
using tcp = boost::asio::ip::tcp;

class PlainStream final : public Stream {
 public:
  explicit PlainStream(beast::tcp_stream s) : s_(std::move(s)) {}
  beast::tcp_stream& lowest() override { return s_; }
  Task<beast::error_code> roundTrip(beast::flat_buffer& buffer, OutgoingRequest& req, Parser& parser,
                                    bool& gotAnything, BodySource* source, ReplyHold& hold) override {
    return roundTripOn(s_, buffer, req, parser, gotAnything, source, hold);
  }

 private:
  beast::tcp_stream s_;
};

constexpr const char* kUserAgent = "CorvaneCameraManager/1.0";

struct Target {
  bool tls = false;
  std::string host;       // as written in the URL, without brackets
  bool hostIsLiteral = false;
  unsigned short port = 0;
  std::string hostHeader;  // authority for the Host header
  std::string target;      // origin-form: path and query
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + std::to_string(port); }
};

Target parseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw HttpError("Invalid URL: " + url);
  const boost::urls::url_view& u = *parsed;
  Target t;
  const std::string scheme(u.scheme());
  if (iequals(scheme, "https")) t.tls = true;
  else if (!iequals(scheme, "http")) throw HttpError("Unsupported URL scheme: " + scheme);
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: t.host = u.host_ipv4_address().to_string(); t.hostIsLiteral = true; break;
    case boost::urls::host_type::ipv6: t.host = u.host_ipv6_address().to_string(); t.hostIsLiteral = true; break;
    case boost::urls::host_type::name: t.host = u.host_name(); break;
    default: throw HttpError("Unsupported host in URL: " + url);
  }
  if (t.host.empty()) throw HttpError("No host in URL: " + url);
  t.port = t.tls ? 443 : 80;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) throw HttpError("Invalid port in URL: " + url);
    t.port = u.port_number();
  }
  t.hostHeader = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_path());
  // Boost.URL 1.81 reads "host:80:443/x" as port 80 and path ":443/x".
  if (!t.target.empty() && t.target.front() != '/') throw HttpError("Invalid URL: " + url);
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

// Opens a connection within the connect limit (which never exceeds the overall deadline).
Task<std::unique_ptr<Stream>> openConnection(const Target& t, const FetchOptions& o, Clock::time_point deadline);

}  // namespace

namespace detail {

struct Connection {
  std::shared_ptr<ConnectionPermit> permit;  // first, so that it is given back after the socket closed
  std::string key;
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buffer;

  Connection(std::string k, std::unique_ptr<Stream> s, std::shared_ptr<ConnectionPermit> p)
      : permit(std::move(p)), key(std::move(k)), stream(std::move(s)) {}
  beast::tcp_stream& lowest() { return stream->lowest(); }

  void close() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  // Idle and still open: the peer has neither closed it nor sent anything unasked (either makes the
  // socket readable), and no reply bytes are left over from the last exchange.
  bool reusable() {
    if (buffer.size() != 0 || !lowest().socket().is_open()) return false;
    pollfd p{lowest().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// The idle connections of one loop (a service of its io_context, so that they close before the loop's
// reactor goes away). Bounded per place and in all; the oldest go first. Clients may end on any
// thread of a loop that several threads run, so the lists are locked.
class IdleConnections final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::size_t kPerPlace = 8;
  static constexpr std::size_t kTotal = 512;
  static constexpr auto kMaxIdle = std::chrono::seconds(30);

  explicit IdleConnections(asio::execution_context& context) : service(context) {}

  static IdleConnections& of(const asio::any_io_executor& ex) {
    return asio::use_service<IdleConnections>(asio::query(ex, asio::execution::context));
  }

  std::unique_ptr<Connection> take(const std::string& key) {
    std::unique_ptr<Connection> found;
    std::vector<std::unique_ptr<Connection>> stale;  // closed after the lock is let go
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      // Newest first: the most recently used connection is the least likely to have been closed.
      for (auto it = entries_.rbegin(); it != entries_.rend() && !found;) {
        if (it->conn->key != key) {
          ++it;
          continue;
        }
        std::unique_ptr<Connection> c = std::move(it->conn);
        const bool fresh = now - it->since < kMaxIdle;
        it = decltype(it)(entries_.erase(std::next(it).base()));
        if (fresh && c->reusable()) found = std::move(c);
        else stale.push_back(std::move(c));
      }
    }
    for (auto& c : stale) c->close();
    return found;
  }

  // For requests that wait for a camera connection: closes idle ones that count in the budget, oldest
  // first, while any request waits.
  void makeRoom() {
    while (cameraConnections().waiting() > 0 && dropOneCounted()) {
    }
  }

  bool dropOneCounted() {
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.conn->permit != nullptr; });
      if (it == entries_.end()) return false;
      dropped = std::move(it->conn);
      entries_.erase(it);
    }
    dropped->close();
    return true;
  }

  void give(std::unique_ptr<Connection> c) {
    std::vector<std::unique_ptr<Connection>> dropped;
    {
      std::lock_guard lock(mutex_);
      // Not kept while other requests wait for a camera connection: this one makes room.
      if (closed_ || (c->permit && cameraConnections().waiting() > 0)) {
        dropped.push_back(std::move(c));
      } else {
        std::size_t samePlace = 0;
        for (const auto& e : entries_) samePlace += e.conn->key == c->key;
        if (samePlace >= kPerPlace) {
          auto oldest = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.conn->key == c->key; });
          dropped.push_back(std::move(oldest->conn));
          entries_.erase(oldest);
        }
        if (entries_.size() >= kTotal) {
          dropped.push_back(std::move(entries_.front().conn));
          entries_.pop_front();
        }
        entries_.push_back(Entry{std::move(c), Clock::now()});
      }
    }
    for (auto& d : dropped) d->close();
  }

 private:
  void shutdown() override {
    std::deque<Entry> entries;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      entries.swap(entries_);
    }
  }

  struct Entry {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
  bool closed_ = false;
};

asio::execution_context::id IdleConnections::id;

}  // namespace detail

ConnectionPermit::~ConnectionPermit() { cameraConnections().give(1); }

std::size_t cameraConnectionsHeld() { return cameraConnections().held(); }
std::size_t cameraConnectionsWaiting() { return cameraConnections().waiting(); }
std::size_t fileReplyBytesHeld() { return fileReplies().bytes.held(); }

namespace {

// One camera connection of a budget of `budget`, waiting in order until the deadline while idle
// connections of this loop are closed to make room; nullptr when none came in time.
Task<std::shared_ptr<ConnectionPermit>> takePermit(std::size_t budget, Clock::time_point deadline, IdleConnections* idle) {
  auto makeRoom = [idle] { idle->makeRoom(); };
  const bool got = co_await cameraConnections().take(1, budget, deadline, makeRoom);
  if (!got) co_return nullptr;
  co_return std::make_shared<ConnectionPermit>();
}

// The camera connection that a fresh connection of this request counts as: the one reserved for it,
// or one from the budget when the request counts, or none.
Task<std::shared_ptr<ConnectionPermit>> permitFor(FetchOptions& o, Clock::time_point deadline, IdleConnections& idle) {
  if (o.permit) co_return std::exchange(o.permit, nullptr);
  if (o.connectionBudget == 0) co_return nullptr;
  std::shared_ptr<ConnectionPermit> permit = co_await takePermit(o.connectionBudget, deadline, &idle);
  if (!permit)
    throw HttpBusy("The program is busy: too many camera connections are open (" +
                   std::to_string(o.connectionBudget) + "); try again later");
  co_return permit;
}

}  // namespace

Task<std::shared_ptr<ConnectionPermit>> reserveCameraConnection(std::chrono::milliseconds within) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + within;
  std::shared_ptr<ConnectionPermit> permit = co_await takePermit(cameraConnectionBudget(), deadline, &IdleConnections::of(ex));
  co_return permit;
}

HttpClient::HttpClient(FetchOptions options) : options_(std::move(options)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpClient::~HttpClient() {
  if (conn_ && clean_ && idle_) idle_->give(std::move(conn_));
}

void HttpClient::close() {
  if (!conn_) return;
  conn_->close();
  conn_.reset();
  clean_ = false;
}

Task<HttpResponse> HttpClient::send(HttpRequest request) {
  const Target t = parseTarget(request.url);
  const auto deadline = Clock::now() + options_.totalTimeout;

  OutgoingRequest req;
  req.version(11);
  req.method_string(request.method);
  req.target(t.target);
  for (const auto& [k, v] : request.headers.items()) req.insert(k, v);
  if (!request.headers.has("Host")) req.set(bhttp::field::host, t.hostHeader);
  if (!request.headers.has("User-Agent")) req.set(bhttp::field::user_agent, kUserAgent);
  const std::shared_ptr<BodySource> source = std::move(request.bodySource);
  if (source) {
    req.set(bhttp::field::content_length, std::to_string(source->size()));
  } else {
    req.body() = std::move(request.body);
    if (!request.headers.has("Content-Length") && !request.headers.has("Transfer-Encoding")) {
      if (!req.body().empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();
    }
  }
  req.keep_alive(true);
  const bool head = request.method == "HEAD";

  // A connection checked out of TLS is never lent to a request that wants it checked.
  const std::string key = t.key() + (options_.verifyPeer ? "#verified" : "");
  if (!idle_) {
    auto ex = co_await asio::this_coro::executor;
    idle_ = &IdleConnections::of(ex);
  }
  // A kept connection that the peer closes just as a request arrives gives no sign of whether the
  // peer carried the request out. A GET or HEAD is sent again then; any other request (a reboot, an
  // upload, a certificate) goes on a fresh connection and is sent once. This client's own kept
  // connection stays for the next request to the place.
  const bool safe = request.method == "GET" || request.method == "HEAD";
  if (!safe && conn_) {
    if (clean_) idle_->give(std::move(conn_));
    else close();
  }
  clean_ = false;

  // A kept connection may have been closed by the peer meanwhile; then one fresh attempt follows.
  for (int attempt = 0;; ++attempt) {
    if (conn_ && (conn_->key != key || !conn_->reusable())) close();
    if (!conn_ && attempt == 0 && safe) conn_ = idle_->take(key);
    const bool reused = conn_ != nullptr;
    if (!reused) {
      // No temporaries around co_await: GCC 12 mishandles their destruction when the await throws.
      std::shared_ptr<ConnectionPermit> permit = co_await permitFor(options_, deadline, *idle_);
      std::unique_ptr<Stream> stream = co_await openConnection(t, options_, deadline);
      conn_ = std::make_unique<Connection>(key, std::move(stream), std::move(permit));
    }
    Connection& c = *conn_;
    c.lowest().expires_at(options_.replyTimeout ? std::min(deadline, Clock::now() + *options_.replyTimeout) : deadline);
    Parser parser;
    parser.body_limit(options_.maxBody);
    parser.header_limit(1 << 20);
    if (head) parser.skip(true);
    bool gotAnything = false;
    beast::error_code ec;
    std::optional<std::string> sourceFailure;
    ReplyHold hold(options_, deadline);
    try {
      ec = co_await c.stream->roundTrip(c.buffer, req, parser, gotAnything, source.get(), hold);
    } catch (const std::exception& e) {
      sourceFailure = e.what();  // the body could not be read: the request is cut off half-way
    }
    if (sourceFailure) {
      close();
      throw HttpError("Cannot send the request body: " + *sourceFailure);
    }
    if (ec) {
      close();
      if (reused && !gotAnything && attempt == 0 && ec != beast::error::timeout) continue;
      if (hold.ranOut())
        throw HttpBusy("The program is busy: the camera replies being received take all the room there is (" +
                       std::to_string(options_.replyBudget) + " bytes); try again later");
      if (ec == bhttp::error::body_limit)
        throw HttpError("Reply body exceeds the limit of " + std::to_string(options_.maxBody) + " bytes");
      throw HttpError(describe(ec, "Request"), ec == beast::error::timeout);
    }
    auto res = parser.release();
    HttpResponse out;
    out.status = res.result_int();
    out.reason = std::string(res.reason());
    for (const auto& field : res) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      out.headers.add(std::move(name), std::string(field.value()));
    }
    out.body = std::move(res.body());
    if (res.keep_alive()) clean_ = true;
    else close();
    co_return out;
  }
}

namespace {

Task<std::unique_ptr<Stream>> openConnection(const Target& t, const FetchOptions& o, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto connectDeadline = std::min(deadline, Clock::now() + o.connectTimeout);

  std::vector<tcp::endpoint> endpoints;
  if (t.hostIsLiteral) {
    endpoints.emplace_back(asio::ip::make_address(t.host), t.port);
  } else {
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, connectDeadline);
    const std::string service = std::to_string(t.port);
    auto race = resolver.async_resolve(t.host, service, tuple_awaitable) || timer.async_wait(tuple_awaitable);
    auto r = co_await std::move(race);
    if (r.index() == 1) throw HttpError("Name resolution timed out", true);
    auto [ec, results] = std::get<0>(r);
    if (ec) throw HttpError("Cannot resolve host " + t.host + ": " + ec.message());
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }

  beast::tcp_stream tcpStream(ex);
  tcpStream.expires_at(connectDeadline);
  auto [cec, ep] = co_await tcpStream.async_connect(endpoints, tuple_awaitable);
  if (cec) throw HttpError(describe(cec, "Connection"), cec == beast::error::timeout);
  tcpStream.socket().set_option(tcp::no_delay(true));

  if (!t.tls) co_return std::unique_ptr<Stream>(std::make_unique<PlainStream>(std::move(tcpStream)));
  co_return co_await startTls(std::move(tcpStream), t.host, t.hostIsLiteral, o.verifyPeer, deadline);
}

// A positive whole number from the settings, else the fallback.
long long settingNumber(const char* key, long long fallback) {
  std::optional<std::string> text;
  try {
    text = PreferenceHelper::read(key);
  } catch (const std::exception&) {
    return fallback;  // an unreadable store leaves camera requests on their defaults
  }
  if (!text) return fallback;
  long long v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size() || v <= 0) return fallback;
  return v;
}

std::chrono::milliseconds settingMs(const char* key, std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(settingNumber(key, fallback.count()));
}

}  // namespace

std::size_t cameraConnectionBudget() {
  constexpr long long kMost = 2048, kKeptFree = 256, kLeast = 16;
  rlimit limit{};
  long long open = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) open = static_cast<long long>(limit.rlim_cur);
  else if (limit.rlim_cur == RLIM_INFINITY) open = kMost + kKeptFree;
  const long long fallback = std::clamp(open - kKeptFree, kLeast, kMost);
  return static_cast<std::size_t>(settingNumber("cameraConnectionBudget", fallback));
}

FetchOptions cameraFetchOptions() {
  FetchOptions o;
  o.verifyPeer = false;
  o.connectTimeout = settingMs("cameraConnectTimeoutMs", o.connectTimeout);
  o.totalTimeout = settingMs("cameraRequestTimeoutMs", o.totalTimeout);
  o.maxBody = static_cast<std::size_t>(settingNumber("cameraMaxReplyBytes", 4 << 20));
  o.replyBudget = static_cast<std::size_t>(settingNumber("cameraReplyBudgetBytes", static_cast<long long>(o.replyBudget)));
  o.connectionBudget = cameraConnectionBudget();
  return o;
}

FetchOptions cameraFileFetchOptions() {
  FetchOptions o = cameraFetchOptions();
  o.maxBody = static_cast<std::size_t>(settingNumber("cameraMaxFileBytes", 256 << 20));
  return o;
}

FetchOptions cameraUploadFetchOptions() {
  FetchOptions o = cameraFetchOptions();
  o.totalTimeout = settingMs("cameraUploadTimeoutMs", std::chrono::minutes(30));
  return o;
}

Task<HttpResponse> fetch(HttpRequest request, FetchOptions options) {
  HttpClient client(options);
  auto response = co_await client.send(std::move(request));
  co_return response;
}

}  // namespace cvm::net
