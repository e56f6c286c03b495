/*
 * Builds route tables whose handlers echo their own name and path parameters, then compares what
 * bodyRule and dispatch give for a list of requests, so a wrong match shows in the answer text.
 * Requests are filled through setTarget, which separates path from query. dispatch yields a task,
 * which a LoopThread runs. The last test checks query decoding without a table.
 */
#include "core/routes/route_table.hpp"

#include <gtest/gtest.h>

#include "support/loop_thread.hpp"

namespace cvm::test {
namespace {

// Each handler answers its own name and the parameters it was given.
Handler named(std::string name) {
  // The coroutine reads name through the lambda object, so the stored handler has to stay alive
  // until its task ends.
  return [name](const Request&, std::span<const std::string> params) -> Task<Reply> {
    std::string text = name;
    for (const auto& p : params) text += " [" + p + "]";
    co_return Reply::text(200, text);
  };
}

TEST(RouteTableTest, EachRouteKeepsItsBodyRule) {
  RouteTable table;
  table.post("/api/upload", named("upload"), BodyRule::upload(100));
  table.post("/api/small", named("small"));
  table.get("/api/camera-details/<cameraip>", named("details"), BodyRule{7});
  // A limit of zero is refused when the route is entered, not when a request arrives.
  EXPECT_THROW(table.post("/api/none", named("none"), BodyRule{0}), std::invalid_argument);
  // The rule is looked up by verb and path without the query: HEAD shares the 7 given to the GET
  // route, while GET on the POST-only upload path gets the default.
  struct Case {
    std::string method, target;
    std::size_t limit;
    bool streamed;
  } cases[] = {
      {"POST", "/api/upload?mac=x", 100, true},
      {"POST", "/api/small", BodyRule::kSmall, false},
      {"HEAD", "/api/camera-details/10.0.0.5", 7, false},
      {"GET", "/api/camera-details/10.0.0.5", 7, false},
      {"GET", "/api/upload", BodyRule::kSmall, false},  // no such entry: the default
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.setTarget(c.target);
    EXPECT_EQ(table.bodyRule(r).limit, c.limit) << c.method << " " << c.target;
    EXPECT_EQ(table.bodyRule(r).streamedForm, c.streamed) << c.method << " " << c.target;
  }
}

TEST(RouteTableTest, MatchesWholePathsVerbsAndSegments) {
  RouteTable table;
  table.get("/api/getEulaStatus", named("eula"));
  table.get("/api/getDataAndTime/", named("time"));
  table.get("/api/camera-details/<cameraip>", named("details"));
  table.get("/api/getData/<cameraip>/<mac>/<snapshotId>", named("snapshot"));
  table.post("/api/postcheck", named("postcheck"));
  EXPECT_EQ(table.routeCount(), 5u);
  // Four GET routes count twice and the POST route once: 4 * 2 + 1 = 9.
  EXPECT_EQ(table.size(), 9u);  // every GET route is entered for HEAD too
  // A parameter has to fill its whole segment; text after the closing bracket is refused.
  EXPECT_THROW(table.get("/api/<a>x", named("bad")), std::invalid_argument);

  LoopThread loopThread;
  // Letter case and a trailing slash both count, a parameter never matches an empty segment, and
  // path parameters stay undecoded: 10%2E0.0.5 arrives as written.
  struct Case {
    std::string method, target, answer;
  } cases[] = {
      {"GET", "/api/getEulaStatus?x=1", "eula"},
      {"HEAD", "/api/getEulaStatus", "eula"},
      {"POST", "/api/getEulaStatus", "Route not found"},
      {"OPTIONS", "/api/getEulaStatus", "Route not found"},
      {"GET", "/api/GetEulaStatus", "Route not found"},
      {"GET", "/api/getDataAndTime/", "time"},
      {"GET", "/api/getDataAndTime", "Route not found"},
      {"GET", "/api/camera-details/10.0.0.5", "details [10.0.0.5]"},
      {"GET", "/api/camera-details/10%2E0.0.5", "details [10%2E0.0.5]"},
      {"GET", "/api/camera-details/", "Route not found"},
      {"GET", "/api/camera-details/10.0.0.5/x", "Route not found"},
      {"GET", "/api/getData/10.0.0.5/aa:bb:cc:dd:ee:ff/3", "snapshot [10.0.0.5] [aa:bb:cc:dd:ee:ff] [3]"},
      {"GET", "/api/getData/10.0.0.5/aa:bb:cc:dd:ee:ff", "Route not found"},
      {"GET", "/api/getData/10.0.0.5//3", "Route not found"},
      {"POST", "/api/postcheck", "postcheck"},
      {"GET", "/api/postcheck", "Route not found"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.setTarget(c.target);
    Reply reply = loopThread.onLoop(table.dispatch(r));
    EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target;
    EXPECT_EQ(reply.status, c.answer == "Route not found" ? 404u : 200u) << c.target;
  }
}

TEST(QueryTest, PairsKeysAndDecoding) {
  // The last of repeated keys wins, an empty key is dropped, and only the first equals sign
  // splits, so k=v=w gives v=w. A plus becomes a space, but %2B stays a plus.
  struct Case {
    std::string query;
    std::map<std::string, std::string, std::less<>> params;
  } cases[] = {
      {"mac=aa&mac=bb", {{"mac", "bb"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"=ignored&k=v=w", {{"k", "v=w"}}},
      {"name=a+b%20c%2B&%6Bey=%E2%82%AC", {{"name", "a b c+"}, {"key", "€"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.query), c.params) << c.query;
  EXPECT_THROW(parseQuery("a=%zz"), BadRequest);
  EXPECT_THROW(parseQuery("a=%4"), BadRequest);

  Request r;
  // The path loses its leading slash but keeps the trailing one; the fragment is cut off before
  // the query is decoded.
  r.setTarget("/api/getIsAdvanced/?mac=a%3Ab#frag");
  EXPECT_EQ(r.path, "api/getIsAdvanced/");
  EXPECT_EQ(r.require("mac"), "a:b");
  EXPECT_THROW(r.require("ipaddress"), MissingParameter);
}

}  // namespace
}  // namespace cvm::test
