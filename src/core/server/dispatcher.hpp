#pragma once
// The second stage of the web service's pipeline: sends each request, by its path alone, to the
// data-read queue, the route table, the media relay or the front end's files. (WebSocket paths are
// taken over by the server before the pipeline; see isWebSocketPath.)
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "core/routes/route_table.hpp"
#include "util/runtime.hpp"

namespace cvm {

// Where a request path (no leading "/", no query) goes; the first test that holds decides.
enum class Destination { DataRead, RouteTable, WebSocket, Relay, Static };
Destination destinationOf(std::string_view path);
inline bool isWebSocketPath(std::string_view path) { return destinationOf(path) == Destination::WebSocket; }

// Content-Type by the path's ending, case-sensitive.
std::string _getMimeTypeForPath(std::string_view path);

// Keeps at most three data reads in progress; a fourth answers the oldest with 503 at once.
class DataReadQueue {
 public:
  explicit DataReadQueue(std::shared_ptr<const RouteTable> table) : table_(std::move(table)) {}
  Task<Reply> _handleGetData(const Request& request);
  std::size_t pending() const { return pending_->size(); }

 private:
  struct OpenReply;
  std::shared_ptr<const RouteTable> table_;
  // Shared with the routes in flight, which may outlive this queue after a restart.
  std::shared_ptr<std::list<std::shared_ptr<OpenReply>>> pending_ =
      std::make_shared<std::list<std::shared_ptr<OpenReply>>>();
};

// The front end's files under <assets>/web; "index.html" for the empty path.
Reply serveStatic(std::string_view path);

class Dispatcher {
 public:
  // The table may still be empty (requests before registration get its no-match reply).
  explicit Dispatcher(std::shared_ptr<RouteTable> table) : table_(table), queue_(table) {}
  Task<Reply> dispatch(const Request& request);
  RouteTable& table() { return *table_; }

 private:
  std::shared_ptr<RouteTable> table_;
  DataReadQueue queue_;
};

}  // namespace cvm
