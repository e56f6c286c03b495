/*
 * Maps a request's method and path to a handler. Registration puts an all-literal pattern in a
 * hash map and cuts one with parameters into pieces kept in a list for its verb. Both dispatch()
 * and bodyRule() go through lookup(), which tries the hash map first, so a request's body rule
 * belongs to the same entry whose handler will run.
 */
#include "core/routes/route_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "util/runtime.hpp"

namespace cvm {

Reply RouteTable::noMatch() { return Reply::text(404, "Route not found"); }

void RouteTable::get(std::string pattern, Handler handler, BodyRule body) {
  // Pattern and handler are copied here because the next two lines still need them; the moves have
  // to stay last.
  add("HEAD", pattern, {handler, body});
  add("GET", pattern, {std::move(handler), body});
  routes_.push_back({"GET", std::move(pattern)});
}

void RouteTable::post(std::string pattern, Handler handler, BodyRule body) {
  add("POST", pattern, {std::move(handler), body});
  routes_.push_back({"POST", std::move(pattern)});
}

void RouteTable::add(const std::string& verb, std::string pattern, Entry entry) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must begin with /: " + pattern);
  if (entry.body.limit == 0) throw std::invalid_argument("a route must take a body limit: " + pattern);
  ++entries_;
  if (pattern.find('<') == std::string::npos) {
    // The key, such as "GET /api/x", must be spelled just as lookup() builds it. Registering the
    // same literal route again replaces its entry.
    exact_.insert_or_assign(verb + " " + pattern, std::move(entry));
    return;
  }
  Pattern p;
  std::string_view rest = pattern;
  // "/a/<x>/b" gives the literals "/a/" and "/b"; "/a/<x>" gives "/a/" and an empty tail. There is
  // thus one more literal than parameters, which match() relies on. Parameter names are dropped,
  // so handlers get the values by position.
  for (;;) {
    auto open = rest.find('<');
    if (open == std::string_view::npos) {
      p.literals.emplace_back(rest);
      break;
    }
    auto close = rest.find('>', open);
    if (close == std::string_view::npos) throw std::invalid_argument("unclosed parameter in route: " + pattern);
    p.literals.emplace_back(rest.substr(0, open));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != '/')
      throw std::invalid_argument("a route parameter must end its path segment: " + pattern);
  }
  p.entry = std::move(entry);
  patterns_[verb].push_back(std::move(p));
}

// Anchored match where each parameter takes one or more characters other than "/". Registration
// makes sure a parameter ends its segment, so it runs exactly to the next "/" (or the end).
bool RouteTable::match(const Pattern& p, std::string_view path, std::vector<std::string>& params) {
  params.clear();
  if (!path.starts_with(p.literals[0])) return false;
  path.remove_prefix(p.literals[0].size());
  for (std::size_t i = 1; i < p.literals.size(); ++i) {
    // In the last segment find() gives npos and min() takes all that is left. With "/a/<x>/b" and
    // "/a/7/b", "7/b" remains here, end is 1, "7" is stored and "/b" meets the next literal.
    const auto end = std::min(path.find('/'), path.size());
    if (end == 0) return false;
    params.emplace_back(path.substr(0, end));
    path.remove_prefix(end);
    if (!path.starts_with(p.literals[i])) return false;
    path.remove_prefix(p.literals[i].size());
  }
  return path.empty();
}

boost::asio::awaitable<Reply> RouteTable::dispatch(const Request& request) const {
  try {
    // Awaited inside the try, since a handler's exception only surfaces when its coroutine is
    // resumed.
    co_return co_await find(request);
  } catch (const InvalidParameter&) {
  } catch (const DecodeBusy& e) {
    co_return Reply::text(503, e.what());
  }
  co_return invalidParameterReply();
}

const RouteTable::Entry* RouteTable::lookup(const Request& request, std::vector<std::string>& params) const {
  std::string key;
  key.reserve(request.method.size() + request.path.size() + 2);
  key.append(request.method).append(" /").append(request.path);
  if (auto it = exact_.find(key); it != exact_.end()) return &it->second;
  if (auto it = patterns_.find(request.method); it != patterns_.end()) {
    // Drops the method and the space but keeps the slash: "GET /a/7" is matched as "/a/7".
    const std::string_view full = std::string_view(key).substr(request.method.size() + 1);
    for (const auto& p : it->second)
      if (match(p, full, params)) return &p.entry;
  }
  return nullptr;
}

BodyRule RouteTable::bodyRule(const Request& request) const {
  std::vector<std::string> params;
  const Entry* entry = lookup(request, params);
  return entry ? entry->body : BodyRule{};
}

boost::asio::awaitable<Reply> RouteTable::find(const Request& request) const {
  std::vector<std::string> params;
  // The handler's span points into params, which this frame keeps alive until the handler has
  // finished.
  if (const Entry* entry = lookup(request, params)) co_return co_await entry->handler(request, params);
  co_return noMatch();
}

}  // namespace cvm
