#include "core/server/dispatcher.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <list>
#include <unordered_map>

#include "core/server/relay_proxy.hpp"
#include "platform/paths.hpp"

namespace cvm {

namespace {

// A WebRTC session resource below a WHEP endpoint ("<stream>/whep/<session>"), which the relay hands
// out in its Location: trickle-ICE PATCH and teardown DELETE must reach the relay too.
bool isWhepSession(std::string_view path) {
  auto pos = path.rfind("/whep/");
  if (pos == std::string_view::npos || pos == 0) return false;
  auto session = path.substr(pos + 6);
  return !session.empty() && session.find('/') == std::string_view::npos;
}

struct FrontEndFile {
  std::string body;
  struct timespec modified {};
  off_t size = 0;
};

// The front end's files are read once and served from memory while their size and modification
// time stay the same. Entries are keyed by the file itself (device and inode), so the many spellings
// of one path share one entry; the cache holds no descriptors and at most kCacheBytes, dropping the
// least recently served file first. Loop thread only.
class FrontEndCache {
 public:
  static constexpr off_t kFileLimit = off_t(16) << 20;  // larger files are read for each request
  static constexpr std::size_t kCacheBytes = std::size_t(64) << 20;

  std::shared_ptr<const FrontEndFile> load(const std::filesystem::path& resolved) {
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const Key key{st.st_dev, st.st_ino};
    if (auto it = entries_.find(key); it != entries_.end()) {
      const auto& file = *it->second.file;
      if (file.size == st.st_size && file.modified.tv_sec == st.st_mtim.tv_sec &&
          file.modified.tv_nsec == st.st_mtim.tv_nsec) {
        order_.splice(order_.begin(), order_, it->second.position);
        return it->second.file;
      }
      drop(it);
    }
    auto fresh = read(resolved);
    if (!fresh || fresh->size > kFileLimit) return fresh;
    bytes_ += fresh->body.size();
    order_.push_front(key);
    entries_.emplace(key, Entry{fresh, order_.begin()});
    while (bytes_ > kCacheBytes && !order_.empty()) drop(entries_.find(order_.back()));
    return fresh;
  }

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<dev_t>()(k.first) * 31 + std::hash<ino_t>()(k.second); }
  };
  struct Entry {
    std::shared_ptr<const FrontEndFile> file;
    std::list<Key>::iterator position;
  };

  static std::shared_ptr<FrontEndFile> read(const std::filesystem::path& resolved) {
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto fresh = std::make_shared<FrontEndFile>();
    fresh->body.resize(static_cast<std::size_t>(st.st_size));
    for (off_t done = 0; done < st.st_size;) {
      ssize_t n = ::pread(fd, fresh->body.data() + done, static_cast<std::size_t>(st.st_size - done), done);
      if (n <= 0) return nullptr;
      done += n;
    }
    fresh->modified = st.st_mtim;
    fresh->size = st.st_size;
    return fresh;
  }

  void drop(std::unordered_map<Key, Entry, KeyHash>::iterator it) {
    bytes_ -= it->second.file->body.size();
    order_.erase(it->second.position);
    entries_.erase(it);
  }

  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::list<Key> order_;  // most recently served first
  std::size_t bytes_ = 0;
};

FrontEndCache& frontEndCache() {
  static FrontEndCache cache;
  return cache;
}

// The file that a relative path names inside the folder, with every link resolved; nullopt when it
// does not exist or lies outside the folder (a link out of it included).
std::optional<std::filesystem::path> resolveInside(const std::filesystem::path& folder, const std::string& relative) {
  char* root = ::realpath(folder.c_str(), nullptr);
  if (!root) return std::nullopt;
  const std::string rootText = root;
  std::free(root);
  char* resolved = ::realpath((folder / relative).c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string file = resolved;
  std::free(resolved);
  if (!file.starts_with(rootText) || file.size() <= rootText.size() || file[rootText.size()] != '/') return std::nullopt;
  return std::filesystem::path(std::move(file));
}

}  // namespace

Destination destinationOf(std::string_view path) {
  if (path.starts_with("api/getData")) return Destination::DataRead;
  if (path.starts_with("api/")) return Destination::RouteTable;
  if (path.starts_with("ws")) return Destination::WebSocket;
  if (path.ends_with("whep") || isWhepSession(path)) return Destination::Relay;
  return Destination::Static;
}

std::string _getMimeTypeForPath(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html"},  {".ttf", "font/ttf"},        {".js", "application/javascript"},
      {".css", "text/css"},    {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".svg", "image/svg+xml"},   {".json", "application/json"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [ending, type] : table)
    if (path.ends_with(ending)) return std::string(type);
  return "text/plain";
}

Reply serveStatic(std::string_view requestPath) {
  std::string path = requestPath.empty() ? std::string("index.html") : std::string(requestPath);
  auto miss = [&] { return Reply::text(404, "File not found: " + path); };
  std::string decoded;
  try {
    decoded = percentDecode(path, false);
  } catch (const BadRequest&) {
    return miss();
  }
  // Only files inside the web folder: no "..", no absolute path, no NUL.
  if (decoded.find('\0') != std::string::npos || decoded.front() == '/') return miss();
  for (std::string_view rest = decoded; !rest.empty();) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return miss();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto resolved = resolveInside(paths::assetsDir() / "web", decoded);
  if (!resolved) return miss();
  auto file = frontEndCache().load(*resolved);
  if (!file) return miss();
  Reply reply = Reply::bytes(200, {}, _getMimeTypeForPath(path));
  reply.sharedBody = std::shared_ptr<const std::string>(file, &file->body);
  return reply;
}

// One data read in progress: answered either by its route or, when evicted, by the 503.
struct DataReadQueue::OpenReply {
  explicit OpenReply(asio::any_io_executor ex) : signal(ex) {}
  asio::steady_timer signal;  // cancelled when the reply is settled
  std::optional<Reply> reply;
  std::exception_ptr failure;
  bool settled = false;

  void settle(std::optional<Reply> r, std::exception_ptr e) {
    if (settled) return;
    settled = true;
    reply = std::move(r);
    failure = e;
    signal.cancel();
  }
};

Task<Reply> DataReadQueue::_handleGetData(const Request& request) {
  auto ex = co_await asio::this_coro::executor;
  auto open = std::make_shared<OpenReply>(ex);
  open->signal.expires_at(asio::steady_timer::time_point::max());
  if (pending_->size() >= 3) {
    auto oldest = pending_->front();
    pending_->pop_front();
    // Its route goes on; its own result will be dropped.
    oldest->settle(Reply::text(503, "Request cancelled due to overload."), nullptr);
  }
  pending_->push_back(open);
  // The route runs on its own so that an evicted request can be answered while it still works.
  auto copy = std::make_shared<Request>(request);
  asio::co_spawn(ex, [](std::shared_ptr<const RouteTable> table, std::shared_ptr<Request> req) -> Task<Reply> {
    co_return co_await table->dispatch(*req);
  }(table_, copy), [pending = pending_, open](std::exception_ptr e, Reply r) {
    pending->remove(open);
    if (e) open->settle(std::nullopt, e);
    else open->settle(std::move(r), nullptr);
  });
  if (!open->settled) {
    boost::system::error_code ec;
    co_await open->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (open->failure) std::rethrow_exception(open->failure);
  co_return std::move(*open->reply);
}

Task<Reply> Dispatcher::dispatch(const Request& request) {
  switch (destinationOf(request.path)) {
    case Destination::DataRead:
      co_return co_await queue_._handleGetData(request);
    case Destination::RouteTable:
      co_return co_await table_->dispatch(request);
    case Destination::Relay:
      co_return co_await passToRelay(request);
    case Destination::WebSocket:  // taken over by the server before the pipeline
    case Destination::Static:
      break;
  }
  co_return serveStatic(request.path);
}

}  // namespace cvm
