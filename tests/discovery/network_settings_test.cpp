// A camera's network, DHCP and IPv6 routes end to end against the fake camera on ports 80 and 443 of
// a free 127.x address, Digest login.
#include <gtest/gtest.h>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_call_log.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_url.hpp"
#include "discovery/discovery_subsystem.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "support/route_calls.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;
using Waits = std::vector<std::chrono::milliseconds>;

// The record is stored under this MAC and the requests name it, so storeRecord, forgetRecord and
// get all speak of one camera.
constexpr const char* kMac = "02:00:00:00:93:11";
// Compared with the received target as exact text, so the order of the groups counts as well as
// their names.
const std::string kRead =
    "/kAPI/element.cgi?action=read&group=Network.IPv4.Dhcp&group=Network.IPv4.DNS&group=Network.IPv4.Gateway"
    "&group=Network.IPv4.IPAddress&group=Network.IPv4.SubnetMask&group=Network.IPv6";
// The cases append their parameters in the order the route sends them, since the whole target is
// compared.
const std::string kUpdate = "/kAPI/element.cgi?action=update&";

Fault withStatus(unsigned status) {
  Fault f;
  f.status = status;
  return f;
}
Fault withBody(std::string body) {
  Fault f;
  f.body = std::move(body);
  return f;
}
Fault dropping() {
  Fault f;
  f.drop = true;
  return f;
}
// A test using this has to shorten the time limits first, or it waits out the full one.
Fault hanging() {
  Fault f;
  f.hang = true;
  return f;
}

class NetworkSettingRoutes : public ::testing::Test {
 protected:
  // The operator login stands beside admin/vorpy, which the fake camera accepts without being
  // told. With two valid users, the name in a received request tells which login the route chose.
  void SetUp() override {
    console::setQuiet(true);
    registerNetworkSettingRoutes(table);
    camera.setAuth(FakeAuth::digest);
    camera.setUser("operator", "s3cret");
    // The lambda is a temporary and its coroutine reads this through it, so it must finish within
    // this statement. onLoop waits for it, and the ports are therefore open before a test sends
    // anything.
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      camera.listenHttps(address, 443);
      co_return;
    }());
    // The tests need this to differ from address: a request that reaches the camera then shows
    // which of the two the route used.
    elsewhere = freeLoopbackAddress();  // nothing listens there
  }
  // The time scale and the quiet flag outlive the fixture, so they are put back here even when a
  // test ended early with a short limit set.
  void TearDown() override {
    loop.onLoop(camera.stop());
    setTimeLimitScale(1);
    console::setQuiet(false);
  }

  // In these tests httpOrhttps 0 leads to plain HTTP, 2 to HTTPS on 443, and 1 to HTTPS on the
  // port given in httpsPort.
  void storeRecord(const std::string& at, std::optional<int> httpOrhttps, std::optional<int> httpsPort = std::nullopt,
                   const std::string& user = "admin", const std::string& password = "vorpy") {
    // The password comes before the user. Both are strings, so swapping them would still compile
    // and show up only as a failed login.
    auto record =
        std::make_shared<CameraAuthorization>(at, kMac, password, user, httpOrhttps, std::nullopt, httpsPort);
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }
  void forgetRecord() { loop.onLoop(PreferenceHelper::deleteCameraAuthorization(kMac)); }

  // An exception thrown by a handler comes out of this call, which the EXPECT_ANY_THROW checks
  // rely on.
  Reply send(const std::string& target) { return dispatchOnLoop(loop, table, "GET", target); }
  // The route with "ipaddress" and "mac" ahead of the rest of the query.
  Reply get(const std::string& path, const std::string& query, const std::string& ip) {
    // The query is appended as it stands, so its values must already be percent-encoded. An empty
    // ip still sends "ipaddress=", which is not the same request as one without the parameter; for
    // that, use send.
    return send(path + "?ipaddress=" + ip + "&mac=" + kMac + (query.empty() ? "" : "&" + query));
  }
  // What reached the camera after authentication: "<scheme> <user> <target>".
  std::vector<std::string> received() const {
    // A Digest login begins with a request that carries no Authorization and is answered 401.
    // Skipping those leaves one entry for an exchange that took two requests.
    std::vector<std::string> out;
    for (const auto& r : camera.requests()) {
      auto authorization = r.headers.get("Authorization");
      if (!authorization) continue;
      // Digest credentials are written like a challenge, a scheme followed by name=value
      // parameters, so the challenge parser can read the user name out of them.
      auto user = parseChallenges({std::string(*authorization)}).at(0).param("username").value_or("?");
      out.push_back((r.https ? "https " : "http ") + user + " " + r.target);
    }
    return out;
  }
  // Users, stored records, camera settings and the time scale survive this; a case that needs
  // other values has to set them itself.
  void clear() {
    camera.clearRequests();
    camera.clearFaults();
    waits.clear();
  }

  // Declared first, so the temporary home is in place before the other members are built and goes
  // away after them.
  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  std::string elsewhere;
  FakeCamera camera;
  RouteTable table;
  // Must stay ahead of recordWaits, which is built from it and is destroyed before it.
  Waits waits;
  RecordedWaits recordWaits{waits};
};

// Comparing the full target, the full body and the pauses pins what a route leaves out as well as
// what it sends.
TEST_F(NetworkSettingRoutes, EachRouteSendsItsRequestAndAnswersItsReply) {
  storeRecord(address, 2);
  camera.set("Network.IPv4.Dhcp", "0");
  camera.set("Network.IPv4.DNS", "10.0.0.53");
  camera.set("Network.IPv6.IPv6Address", "fe80::1/64");
  camera.set("Network.IPv6.Note", "a=b");  // a value holding "=" drops its line
  camera.set("Network.Http.Port", "80");   // outside the groups read
  // The table also pins how the two WithValue routes differ. The older one sends the mask, gateway
  // and DNS in that order and passes "null" on as text. The New one sends DNS, gateway and mask,
  // trims the DNS value, turns "null" for DNS or gateway into an empty value that clears the
  // setting, and leaves a "null" mask out. Both drop parameters that are empty.
  struct Case {
    const char* path;
    bool storedAddress;  // the route goes to the record's address, whatever the request says
    // Encoded by hand: status=%2B01 arrives as "+01" and goes out as the number 1, while
    // on%20off%26x arrives as "on off&x" and is encoded again for the camera.
    const char* query;
    std::string request;  // what reached the camera
    const char* reply;
    // The 20 second pause belongs to the two WithValue routes. The plain DHCP switch sends the
    // same kind of update without one.
    Waits waits;
  } cases[] = {
      {"/api/getNetWorkSetting/", true, "", kRead,
       R"({"status":true,"Network.IPv4.Dhcp":"0","Network.IPv4.DNS":"10.0.0.53","Network.IPv6.IPv6Address":"fe80::1/64"})", {}},
      {"/api/updateIpv6Enabled", false, "enabled=on%20off%26x", kUpdate + "Network.IPv6.Enabled=on%20off%26x",
       R"({"status":true,"Network.IPv6.Enabled":"on off&x"})", {}},
      {"/api/enableDisableDHCP/", true, "status=%2B01", kUpdate + "Network.IPv4.Dhcp=1", R"({"status":true})", {}},
      {"/api/enableDisableDHCPWithValue/", false, "status=1", kUpdate + "Network.IPv4.Dhcp=1", R"({"status":true})",
       {20s}},
      {"/api/enableDisableDHCPWithValue/", false,
       "status=0&changeip=10.1.2.3&subNetMask=255.255.255.0&gateWay=&dns=10.1.2.1&cameraStatus=Online",
       kUpdate + "Network.IPv4.Dhcp=0&Network.IPv4.IPAddress=10.1.2.3&Network.IPv4.SubnetMask=255.255.255.0"
                 "&Network.IPv4.DNS=10.1.2.1",
       R"({"status":true})", {20s}},
      // "null" means nothing special here.
      {"/api/enableDisableDHCPWithValue/", false, "status=0&dns=a%20b%26c&gateWay=null",
       kUpdate + "Network.IPv4.Dhcp=0&Network.IPv4.Gateway=null&Network.IPv4.DNS=a%20b%26c", R"({"status":true})",
       {20s}},
      // DNS and gateway left out stay as they are on the camera.
      {"/api/enableDisableDHCPWithValueNew/", false, "status=0&changeip=10.1.2.3",
       kUpdate + "Network.IPv4.Dhcp=0&Network.IPv4.IPAddress=10.1.2.3", R"({"status":true})", {20s}},
      {"/api/enableDisableDHCPWithValueNew/", false, "status=1&dns=null&gateWay=null&subNetMask=null",
       kUpdate + "Network.IPv4.Dhcp=1&Network.IPv4.DNS=&Network.IPv4.Gateway=", R"({"status":true})", {20s}},
      {"/api/enableDisableDHCPWithValueNew/", false,
       "status=0&changeip=10.1.2.3&dns=%20%20a%20b%26c%20&gateWay=10.1.2.254&subNetMask=255.0.0.0",
       kUpdate + "Network.IPv4.Dhcp=0&Network.IPv4.IPAddress=10.1.2.3&Network.IPv4.DNS=a%20b%26c"
                 "&Network.IPv4.Gateway=10.1.2.254&Network.IPv4.SubnetMask=255.0.0.0",
       R"({"status":true})", {20s}},
      {"/api/enableDisableDHCPWithValueNew/", false, "status=0&dns=%20%20&gateWay=&subNetMask=",
       kUpdate + "Network.IPv4.Dhcp=0", R"({"status":true})", {20s}},
  };
  for (const auto& c : cases) {
    clear();
    // Where the stored address should win, the request names the address nobody listens on, so
    // only the record can lead to the camera.
    Reply reply = get(c.path, c.query, c.storedAddress ? elsewhere : address);
    EXPECT_EQ(reply.status, 200u) << c.path << "?" << c.query;
    EXPECT_EQ(reply.body, c.reply) << c.path << "?" << c.query;
    // A list of exactly one entry also shows that the update was not sent twice.
    EXPECT_EQ(received(), std::vector<std::string>{"https admin " + c.request}) << c.path << "?" << c.query;
    EXPECT_EQ(waits, c.waits) << c.path << "?" << c.query;
  }
}

// Without a record, or with the status "Conflict", the route uses HTTPS and the admin login.
// Otherwise the record supplies scheme, port and login. The "closed" record shows both: under
// "Conflict" its dead port is ignored and the update arrives, with an empty status it is used and
// the connection is refused.
TEST_F(NetworkSettingRoutes, AddressChangesChooseLoginAndUrlByRecordAndStatus) {
  const std::string dhcpOn = kUpdate + "Network.IPv4.Dhcp=1";
  struct Case {
    const char* record;  // "none", "http" (plain HTTP), "closed" (HTTPS on a port nobody listens on)
    const char* cameraStatus;
    std::vector<std::string> received;
    const char* reply;
  } cases[] = {
      {"none", "", {"https admin " + dhcpOn}, R"({"status":true})"},
      {"http", "Online", {"http operator " + dhcpOn}, R"({"status":true})"},
      {"http", "Conflict", {"https admin " + dhcpOn}, R"({"status":true})"},
      {"closed", "Conflict", {"https admin " + dhcpOn}, R"({"status":true})"},
      // A refused connection counts as the camera having left for its new address.
      {"closed", "", {}, R"({"status":false,"error":"success"})"},
  };
  for (const auto& c : cases) {
    clear();
    // A std::string, so the comparisons below look at the text and not at pointers.
    const std::string kind = c.record;
    // The record's address is not where address changes go: they go to the request's.
    if (kind == "none") forgetRecord();
    else if (kind == "http") storeRecord(elsewhere, 0, std::nullopt, "operator", "s3cret");
    else storeRecord(elsewhere, 1, freePort(), "operator", "s3cret");
    for (const char* path : {"/api/enableDisableDHCPWithValue/", "/api/enableDisableDHCPWithValueNew/"}) {
      // Both routes run against one record; without this the second would also find the first
      // one's request in the list.
      camera.clearRequests();
      Reply reply = get(path, std::string("status=1&cameraStatus=") + c.cameraStatus, address);
      EXPECT_EQ(reply.body, c.reply) << kind << " " << c.cameraStatus << " " << path;
      EXPECT_EQ(received(), c.received) << kind << " " << c.cameraStatus << " " << path;
    }
  }
}

// The same failure reads differently by route: a dropped or silent connection is "success" for an
// address change and a reboot timeout for the DHCP switch. An error text in the body counts as a
// failure even where the fault sets no status.
TEST_F(NetworkSettingRoutes, FailedExchangesAnswerTheRoutesOwnErrors) {
  storeRecord(address, 0);  // plain HTTP: a short time limit is not spent on TLS
  struct Case {
    const char* path;
    Fault fault;
    bool wrongPassword;
    const char* error;
  } cases[] = {
      {"/api/enableDisableDHCPWithValue/", dropping(), false, "success"},
      {"/api/enableDisableDHCPWithValueNew/", hanging(), false, "success"},
      {"/api/enableDisableDHCPWithValue/", withStatus(503), false, "Failed to fetch data: 503"},
      {"/api/enableDisableDHCPWithValueNew/", {}, true, "Failed to fetch data: 401"},
      {"/api/enableDisableDHCPWithValue/", withBody("Error 500: busy"), false, "Invalid data"},
      {"/api/enableDisableDHCP/", dropping(), false, "Rebooting TimeOut Failure"},
      {"/api/enableDisableDHCP/", hanging(), false, "Rebooting TimeOut Failure"},
      {"/api/enableDisableDHCP/", {}, true, "Failed to fetch data: 401"},
      {"/api/enableDisableDHCP/", withBody("[Error 400] Network.IPv4.Dhcp"), false, "Invalid data"},
      {"/api/getNetWorkSetting/", withStatus(404), false, "Failed to fetch data: 404"},
      {"/api/getNetWorkSetting/", withBody("Error 400: unknown group"), false, "Invalid data"},
  };
  for (const auto& c : cases) {
    clear();
    // Reads and updates share this path and differ only in their query, so one fault covers all
    // the routes here.
    camera.setFault("/kAPI/element.cgi", c.fault);
    // The record keeps "vorpy", so changing the camera's side makes the login fail with 401. It is
    // set in each pass because clear() leaves users alone.
    camera.setUser("admin", c.wrongPassword ? "other" : "vorpy");
    setTimeLimitScale(c.fault.hang ? 0.005 : 1);  // 60 seconds become 300 ms
    // The settings read needs no status; sending it anyway lets one query serve all the cases.
    Reply reply = get(c.path, "status=1", address);
    EXPECT_EQ(reply.status, 500u) << c.path << " " << c.error;
    EXPECT_EQ(reply.body, std::string(R"({"status":false,"error":")") + c.error + "\"}") << c.path;
    EXPECT_EQ(waits, Waits{}) << c.path << " " << c.error;  // no settling time after a failure
  }
}

TEST_F(NetworkSettingRoutes, AnAddressChangeToNoIpLiteralIsSentToNobody) {
  // The first pass has a record with a working address, so a fallback to it would reach the
  // camera. The second has none and takes the "Conflict" way, which must check the address too.
  for (bool conflict : {false, true}) {
    if (conflict) forgetRecord();
    else storeRecord(address, 2);
    // Nothing given, a host name, a name that merely begins like an address, and an address with a
    // port.
    for (const char* ip : {"", "localhost", "127.0.0.1.example", "127.0.0.1:80"}) {
      for (const char* path : {"/api/enableDisableDHCPWithValue/", "/api/enableDisableDHCPWithValueNew/"}) {
        Reply reply = get(path, conflict ? "status=1&cameraStatus=Conflict" : "status=1", ip);
        EXPECT_EQ(reply.status, 500u) << path << " " << ip;
        EXPECT_EQ(reply.body, R"({"status":false,"error":"Error: Invalid parameter"})") << path << " " << ip;
      }
    }
    // Here the parameter is absent altogether, where the loop above sent it empty.
    Reply reply = send(std::string("/api/enableDisableDHCPWithValue/?status=1&mac=") + kMac);
    EXPECT_EQ(reply.body, R"({"status":false,"error":"Error: Invalid parameter"})");
  }
  // Counts requests without a login too, which received() would hide.
  EXPECT_EQ(camera.requestCount(), 0u);
}

// The IPv6 route answers a missing MAC or an unusable address itself; a missing value or an
// unknown record makes the handler throw.
TEST_F(NetworkSettingRoutes, MissingOrUnusableParametersAndRecordsSendNothing) {
  storeRecord(address, 2);
  // The first piece opens the query and the second continues it, so a target without the address
  // has to write its own "?".
  const std::string at = "?ipaddress=" + address, mac = std::string("&mac=") + kMac;
  const char* const invalidParameter = R"({"status":false,"error":"Invalid parameter"})";
  struct Case {
    std::string target;
    const char* reply;  // nullptr: the handler fails, which the server answers with the plain-text 500
  } cases[] = {
      {"/api/updateIpv6Enabled" + at + "&enabled=1", invalidParameter},
      {"/api/updateIpv6Enabled?enabled=1" + mac, invalidParameter},
      {"/api/updateIpv6Enabled?ipaddress=localhost&enabled=1" + mac, invalidParameter},
      {"/api/updateIpv6Enabled" + at + mac, nullptr},
      {"/api/updateIpv6Enabled" + at + "&enabled=1&mac=02:00:00:00:00:01", nullptr},  // no record
      {"/api/getNetWorkSetting/?mac=" + std::string(kMac), nullptr},
      {"/api/getNetWorkSetting/" + at, nullptr},
      {"/api/getNetWorkSetting/" + at + "&mac=02:00:00:00:00:01", nullptr},
      {"/api/enableDisableDHCP/" + at + "&status=1&mac=02:00:00:00:00:01", nullptr},
      {"/api/enableDisableDHCP/?status=1" + mac, nullptr},
      {"/api/enableDisableDHCP/" + at + "&status=1", nullptr},
      {"/api/enableDisableDHCPWithValue/" + at + mac, nullptr},
      {"/api/enableDisableDHCPWithValueNew/" + at + "&status=0", nullptr},
  };
  for (const auto& c : cases) {
    if (c.reply) EXPECT_EQ(send(c.target).body, c.reply) << c.target;
    else EXPECT_ANY_THROW(send(c.target)) << c.target;
  }
  // The whole text must be one integer that fits: no blanks, no second sign, no fraction or hex,
  // and the last one is too large even for 64 bits. Encoding the value keeps "+" and the blanks
  // intact on the way to the handler.
  for (const char* status : {"", "1.0", "0x1", "one", " 1", "1 ", "+-1", "99999999999999999999"})
    for (const char* path : {"/api/enableDisableDHCP/", "/api/enableDisableDHCPWithValue/",
                             "/api/enableDisableDHCPWithValueNew/"})
      EXPECT_ANY_THROW(get(path, "status=" + kapi::encodeValue(status), address)) << path << " " << status;
  EXPECT_EQ(camera.requestCount(), 0u);
}

// The switch is given 7, a value the other two calls do not send, so its entry cannot be mistaken
// for theirs.
TEST_F(NetworkSettingRoutes, OnlyTheReadsAndTheDhcpSwitchAreLogged) {
  storeRecord(address, 2);
  get("/api/enableDisableDHCPWithValue/", "status=0&changeip=10.9.9.9", address);
  get("/api/enableDisableDHCPWithValueNew/", "status=0&changeip=10.8.8.8", address);
  get("/api/enableDisableDHCP/", "status=7", address);
  // Entries may still be on their way to the file when a route has answered; reading earlier could
  // miss them.
  CameraCallLog::waitForWrites();
  const std::string log = slurp(CameraCallLog::file());
  // Finding this entry first shows that the log was written at all. On an empty file the two
  // absence checks below would pass without proving anything.
  EXPECT_NE(log.find("Network.IPv4.Dhcp=7"), std::string::npos);
  EXPECT_EQ(log.find("10.9.9.9"), std::string::npos);
  EXPECT_EQ(log.find("10.8.8.8"), std::string::npos);
}

}  // namespace
}  // namespace cvm::test
