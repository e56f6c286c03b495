#pragma once
// The REST interface's route table: literal paths and paths with <name> segments, GET (entered for
// HEAD as well) and POST. No two patterns match the same path, so lookup order does not matter and
// literal paths are found by hashing.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/routes/reply.hpp"
#include "core/routes/request.hpp"

namespace cvm {

using Handler = std::function<boost::asio::awaitable<Reply>(const Request&, std::span<const std::string>)>;

class RouteTable {
 public:
  void get(std::string pattern, Handler handler, BodyRule body = {});
  void post(std::string pattern, Handler handler, BodyRule body = {});

  // The reply of the entry that matches method and "/" + request.path, or 404 "Route not found".
  // A handler's InvalidParameter is answered 500 {"status": false, "error": "Invalid parameter"}, a
  // DecodeBusy 503 with its text; any other exception passes through to the caller.
  boost::asio::awaitable<Reply> dispatch(const Request& request) const;

  // One registered route: its method ("GET" stands for its HEAD entry too) and its pattern.
  struct Route {
    std::string method, pattern;
  };

  // Number of entries (a GET route counts twice: HEAD and GET).
  std::size_t size() const { return entries_; }
  std::size_t routeCount() const { return routes_.size(); }
  // Every route in the order of registration, a route registered twice listed twice.
  const std::vector<Route>& routes() const { return routes_; }

  static Reply noMatch();

  // The body rule of the entry that dispatch() would choose; the default rule when none matches.
  BodyRule bodyRule(const Request& request) const;

 private:
  struct Entry {
    Handler handler;
    BodyRule body;
  };
  struct Pattern {
    std::vector<std::string> literals;  // literal text before each parameter, then the tail
    Entry entry;
  };
  // The entry for method and path, with the pattern's parameters; nullptr when none matches.
  const Entry* lookup(const Request& request, std::vector<std::string>& params) const;
  boost::asio::awaitable<Reply> find(const Request& request) const;
  void add(const std::string& verb, std::string pattern, Entry entry);
  static bool match(const Pattern& p, std::string_view path, std::vector<std::string>& params);

  std::unordered_map<std::string, Entry> exact_;  // key: verb + " " + path
  std::unordered_map<std::string, std::vector<Pattern>> patterns_;  // key: verb
  std::size_t entries_ = 0;
  std::vector<Route> routes_;
};

}  // namespace cvm
