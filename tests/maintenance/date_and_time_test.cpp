// The date-and-time routes end to end against the fake camera: plain HTTP on port 80 of a free
// 127.x address and HTTPS on another port of it, Digest login.
#include <gtest/gtest.h>

#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "util/console.hpp"
#include "core/settings/preference_helper.hpp"
#include "util/time_limits.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "support/route_calls.hpp"

namespace cvm::test {
namespace {

// storeRecord saves the camera under this MAC and get() puts the same one in its query. The routes
// look the record up by it, so the two must agree.
constexpr const char* kClockMac = "02:00:00:00:71:02";

// A test stores a record first and then calls get() or send(), which run the route on the loop's
// thread. The fixture object is new for each test, so camera settings and noted requests do not
// carry over.
class DateAndTimeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    console::setQuiet(true);
    registerDateAndTimeRoutes(table);
    camera.setAuth(FakeAuth::digest);
    camera.set("Time.NTP.Enabled", "1");
    camera.set("Time.NTP.Server", "pool.ntp.org");
    camera.set("Time.ServerTime.Hour", "9");
    // Port 0 lets the system choose the HTTPS port, so httpsPort() is of use only once this task
    // has run. storeBoth() relies on that order.
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      camera.listenHttps(address, 0);
      co_return;
    }());
  }
  void TearDown() override {
    loop.onLoop(camera.stop());
    // The scale is set through a free function and would outlive the fixture: a test that shortens
    // the limits must not pass them on to the next.
    setTimeLimitScale(1);
    console::setQuiet(false);
  }

  // The tests pass 2 for a camera that takes both schemes and 1 for one that takes HTTPS alone.
  // The scheme and the HTTPS port may each be left empty.
  void storeRecord(std::optional<int> httpOrhttps, std::optional<int> httpsPort) {
    auto record = std::make_shared<CameraAuthorization>(address, kClockMac, "vorpy", "admin", httpOrhttps, std::nullopt,
                                                        httpsPort);
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }
  void storeBoth() { storeRecord(2, camera.httpsPort()); }

  // `more` is appended as it stands, so callers percent-encode values themselves:
  // "ntp=time%20a%26b" arrives as "time a&b".
  Reply get(const std::string& path, const std::string& more = "") {
    return send(path + "?ipaddress=" + address + "&mac=" + kClockMac + (more.empty() ? "" : "&" + more));
  }
  Reply send(const std::string& target) { return dispatchOnLoop(loop, table, "GET", target); }
  // What reached the camera after authentication, as "https <target>" or "http <target>".
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    // Under Digest a request without a login is challenged and then repeated with one. Leaving out
    // the first kind makes one successful exchange count as one entry.
    for (const auto& r : camera.requests())
      if (r.headers.has("Authorization")) out.push_back((r.https ? "https " : "http ") + r.target);
    return out;
  }

  // Members are destroyed in reverse order: the table and the camera go before the loop that ran
  // them, and the temporary home goes last.
  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  RouteTable table;
};

TEST_F(DateAndTimeRoutes, EachRouteSendsItsRequestAndAnswersItsReply) {
  storeBoth();
  // The rows run in order on one camera. The read comes first because it expects the values from
  // SetUp, which later rows overwrite. The time and date rows show that fields go by position:
  // "10:30:15" gives hour 10 and minute 30 with the seconds dropped, and the first part of a date
  // is the day.
  struct Case {
    const char* path;
    const char* query;
    const char* request;  // what reached the camera
    const char* reply;
  } cases[] = {
      {"/api/getDataAndTime/", "", "https /kAPI/element.cgi?action=read&group=Time",
       R"({"status":true,"Time.NTP.Enabled":"1","Time.NTP.Server":"pool.ntp.org","Time.ServerTime.Hour":"9"})"},
      {"/api/updateNTP/", "ntp=0", "http /kAPI/element.cgi?action=update&Time.NTP.Enabled=0",
       R"({"status":true,"Time.NTP.Enabled":"0"})"},
      {"/api/updateNTPServer/", "ntp=time%20a%26b", "https /kAPI/element.cgi?action=update&Time.NTP.Server=time%20a%26b",
       R"({"status":true,"Time.NTP.Server":"time a&b"})"},
      {"/api/updateTime/", "time=10:30:15",
       "http /kAPI/element.cgi?action=update&Time.ServerTime.Hour=10&Time.ServerTime.Minute=30", R"({"status":true})"},
      {"/api/updateDate/", "date=2024-05-06",
       "http /kAPI/element.cgi?action=update&Time.ServerDate.Day=2024&Time.ServerDate.Month=05&Time.ServerDate.Year=06",
       R"({"status":true})"},
      // "+" in a query is a blank; "%2B" is a plus sign.
      {"/api/updateTimeZone/", "time_zone=GMT%2B1", "https /kAPI/element.cgi?action=update&Time.ServerTime.TimeZone=GMT%2B1",
       R"({"status":true})"},
      {"/api/updateTimeZone/", "time_zone=GMT+1", "https /kAPI/element.cgi?action=update&Time.ServerTime.TimeZone=GMT%201",
       R"({"status":true})"},
      {"/api/updateDateFormat/", "date_format=dd/MM/yyyy",
       "https /kAPI/element.cgi?action=update&Time.ServerDate.Format=dd%2FMM%2Fyyyy", R"({"status":true})"},
      {"/api/updateTimeFormat/", "time_format=24", "https /kAPI/element.cgi?action=update&Time.ServerTime.Format=24",
       R"({"status":true})"},
  };
  for (const auto& c : cases) {
    camera.clearRequests();
    Reply reply = get(c.path, c.query);
    EXPECT_EQ(reply.status, 200u) << c.path;
    EXPECT_EQ(reply.body, c.reply) << c.path;
    // Comparing the whole list also proves that no second authenticated request followed, neither
    // over the other scheme nor as a repeat.
    EXPECT_EQ(received(), std::vector<std::string>{c.request}) << c.path;
  }
}

TEST_F(DateAndTimeRoutes, SchemeOrderAndSecondAttempts) {
  // Stored HTTPS port closed: the read goes on over plain HTTP on port 80.
  storeRecord(2, freePort());
  EXPECT_EQ(get("/api/getDataAndTime/").status, 200u);
  EXPECT_EQ(received(), std::vector<std::string>{"http /kAPI/element.cgi?action=read&group=Time"});

  // Port 80 refused: the update goes to the stored scheme and port in a second request.
  loop.onLoop(camera.stop());
  // Only HTTPS listens again, so a connection to port 80 is refused. The record still names a
  // closed port at this point, which is why storeBoth() has to run once more with the newly chosen
  // one.
  loop.onLoop([this]() -> Task<void> {
    camera.listenHttps(address, 0);
    co_return;
  }());
  storeBoth();
  camera.clearRequests();
  EXPECT_EQ(get("/api/updateTime/", "time=07:05").body, R"({"status":true})");
  EXPECT_EQ(received(), std::vector<std::string>{
                            "https /kAPI/element.cgi?action=update&Time.ServerTime.Hour=07&Time.ServerTime.Minute=05"});
}

// A second attempt is for a camera that gives no reply at all. Here the update goes to plain HTTP
// first and gets a 403, which is an answer, so HTTPS is not tried although the record allows it.
TEST_F(DateAndTimeRoutes, AReplyOnTheFirstAttemptDecides) {
  storeBoth();
  camera.setFault("/kAPI/element.cgi", Fault{.status = 403});
  Reply reply = get("/api/updateDate/", "date=06-05-2024");
  EXPECT_EQ(reply.status, 500u);
  // The route answers 500 whatever the camera's own status was; that status survives in the error
  // text alone.
  EXPECT_EQ(reply.body, R"({"status":false,"error":"Failed to fetch data: 403"})");
  for (const auto& r : camera.requests()) EXPECT_FALSE(r.https);
}

TEST_F(DateAndTimeRoutes, AnHttpsOnlyCameraNeverGetsPlainHttp) {
  storeRecord(1, camera.httpsPort());
  EXPECT_EQ(get("/api/updateNTP/", "ntp=1").status, 200u);
  EXPECT_EQ(get("/api/getDataAndTime/").status, 200u);
  // This looks at all requests and not at received(), so even an unauthenticated probe over plain
  // HTTP would fail the test. updateNTP matters here because it starts with plain HTTP when the
  // record allows both schemes.
  for (const auto& r : camera.requests()) EXPECT_TRUE(r.https) << r.target;

  // Its only attempt failing without a reply escapes: the plain-text 500.
  storeRecord(1, freePort());
  camera.clearRequests();
  EXPECT_THROW(get("/api/updateTime/", "time=1:2"), std::exception);
  // Port 80 is still listening, so zero requests means there was no fallback to it.
  EXPECT_EQ(camera.requestCount(), 0u);
}

TEST_F(DateAndTimeRoutes, NtpRepliesHolding500AreFailuresWithTheWholeBody) {
  storeBoth();
  // The camera echoes the setting it stored, so the "500" inside the host name lands in the reply
  // body and makes the route report a failure.
  Reply server = get("/api/updateNTPServer/", "ntp=ntp500.example");
  EXPECT_EQ(server.status, 500u);
  EXPECT_EQ(server.body, R"({"status":false,"error":"Time.NTP.Server=ntp500.example\n"})");
  EXPECT_EQ(camera.value("Time.NTP.Server"), "ntp500.example");  // the camera took it all the same

  camera.setFault("/kAPI/element.cgi", Fault{.body = "Error 500: busy"});
  EXPECT_EQ(get("/api/updateNTP/", "ntp=1").body, R"({"status":false,"error":"Error 500: busy"})");
  // Elsewhere an error body is "Invalid data".
  EXPECT_EQ(get("/api/updateTimeFormat/", "time_format=12").body, R"({"status":false,"error":"Invalid data"})");
}

// A setting whose value merely holds an error code is a setting, not an error page.
TEST_F(DateAndTimeRoutes, AValueHoldingAnErrorCodeStillReads) {
  storeBoth();
  // The value decodes to "Error 400x". It holds an error code but not the "500" that this route
  // looks for, so the update succeeds.
  EXPECT_EQ(get("/api/updateNTPServer/", "ntp=Error%20400x").status, 200u);
  Reply read = get("/api/getDataAndTime/");
  EXPECT_EQ(read.status, 200u) << read.body;
  // The default "" turns an absent key into a failed comparison instead of an exception.
  EXPECT_EQ(Json::parse(read.body).value("Time.NTP.Server", ""), "Error 400x");
}

TEST_F(DateAndTimeRoutes, NtpServerHasFifteenSeconds) {
  storeBoth();
  setTimeLimitScale(0.01);  // 150 ms
  // The delay is ten times the scaled limit of 150 ms but a tenth of the real 15 seconds. Were the
  // scale ignored, the camera would answer in time and the test would fail. The message names the
  // unscaled limit.
  camera.setFault("/kAPI/element.cgi", Fault{.delay = std::chrono::milliseconds(1500)});
  Reply reply = get("/api/updateNTPServer/", "ntp=pool");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"status":false,"error":"Error: The camera did not answer within 15 seconds"})");
}

TEST_F(DateAndTimeRoutes, MissingOrShortParametersSendNothing) {
  storeBoth();
  // "1030" has no colon and "06-05" has no third part. Each query also lacks the parameter of the
  // other route, so both routes see an absent value as well as a short one.
  for (const char* query : {"", "time=1030", "date=06-05"}) {
    EXPECT_THROW(get("/api/updateTime/", query), MissingParameter) << query;
    EXPECT_THROW(get("/api/updateDate/", query), MissingParameter) << query;
  }
  EXPECT_THROW(get("/api/updateTimeZone/"), MissingParameter);
  // send() is used because get() adds the MAC by itself.
  EXPECT_THROW(send("/api/getDataAndTime/?ipaddress=" + address), MissingParameter);
  // Without a record, or with an address that is not an IP literal: the plain-text 500 too.
  EXPECT_THROW(send("/api/getDataAndTime/?ipaddress=" + address + "&mac=00:00:00:00:00:01"), CustomError);
  // "localhost" would lead to a loopback address, yet the routes want an IP literal. It is refused
  // as a bad parameter, before the lookup that gives CustomError for an unknown MAC.
  EXPECT_THROW(send(std::string("/api/getDataAndTime/?ipaddress=localhost&mac=") + kClockMac), MissingParameter);
  EXPECT_EQ(camera.requestCount(), 0u);
}

}  // namespace
}  // namespace cvm::test
