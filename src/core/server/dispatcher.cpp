#include "core/server/dispatcher.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <iterator>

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
  int fd = -1;  // the file, kept open for sendfile while this entry lives
  ~FrontEndFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The front end's files are read once and served from memory while their size and modification
// time stay the same. Loop thread only.
std::shared_ptr<const FrontEndFile> loadFrontEndFile(const std::filesystem::path& file) {
  static std::unordered_map<std::string, std::shared_ptr<const FrontEndFile>> cache;
  constexpr off_t kCacheLimit = off_t(16) << 20;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto& slot = cache[file.string()];
  if (slot && slot->size == st.st_size && slot->modified.tv_sec == st.st_mtim.tv_sec &&
      slot->modified.tv_nsec == st.st_mtim.tv_nsec)
    return slot;
  auto fresh = std::make_shared<FrontEndFile>();
  fresh->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fresh->fd < 0) return nullptr;
  fresh->body.resize(static_cast<std::size_t>(st.st_size));
  for (off_t done = 0; done < st.st_size;) {
    ssize_t n = ::pread(fresh->fd, fresh->body.data() + done, static_cast<std::size_t>(st.st_size - done), done);
    if (n <= 0) return nullptr;
    done += n;
  }
  fresh->modified = st.st_mtim;
  fresh->size = st.st_size;
  if (st.st_size > kCacheLimit) return fresh;
  slot = fresh;
  return slot;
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
  auto file = loadFrontEndFile(paths::assetsDir() / "web" / decoded);
  if (!file) return miss();
  Reply reply = Reply::bytes(200, {}, _getMimeTypeForPath(path));
  reply.sharedBody = std::shared_ptr<const std::string>(file, &file->body);
  reply.sharedBodyFile = file->fd;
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
