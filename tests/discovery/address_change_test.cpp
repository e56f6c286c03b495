// Changing one camera's address: the kAPI attempt against the fake camera on port 80 of a free 127.x
// address, the ONVIF attempt when kAPI gives no answer it can use, and the texts the browser sees.
#include <gtest/gtest.h>

#include "core/camera/camera_url.hpp"
#include "core/routes/route_table.hpp"
#include "discovery/device_discovery.hpp"
#include "discovery/discovery_subsystem.hpp"
#include "onvif/onvif_configuration.hpp"
#include "onvif/onvif_log.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/test_helpers.hpp"
#include "support/temp_home.hpp"
#include "support/route_calls.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;

// Builds a reply fault with a fixed status. Without a body argument the field stays unset, which
// is not the same as an empty body.
Fault answer(unsigned status, std::optional<std::string> body = std::nullopt) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

// The order of the rules matters where a text fits two of them: "Invalid credential timed out" is
// reported as a timeout, not as a bad login. A text that fits none is passed on behind "Unexpected
// Error: ".
TEST(AddressChangeTexts, ErrorMessagesFollowTheFirstRuleThatApplies) {
  struct Case {
    const char* failure;
    const char* message;
  } cases[] = {
      {"Connection timed out", "Request Timed Out: The server did not respond in time."},
      {"SocketException: timeout", "Request Timed Out: The server did not respond in time."},
      {"Invalid credential timed out", "Request Timed Out: The server did not respond in time."},
      {"Invalid credential", "Invalid Credentials: Please check your login details."},
      {"XML Parsing Error: bad", "Data Format Error: Unable to process server response."},
      {"the host refused the network connection", "Connection Refused: Device may be offline or unreachable."},
      {"Timeout", "Unexpected Error: Timeout"},  // the tests are case-sensitive
      {"Connection refused", "Unexpected Error: Connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceDiscovery::_getErrorMessage(c.failure), c.message) << c.failure;
}

TEST(AddressChangeTexts, PrefixCountsTheOnesOfFourDecimalPieces) {
  struct Case {
    const char* mask;
    std::optional<long long> prefix;
  } cases[] = {{"255.255.255.0", 24}, {"255.0.255.0", 16}, {"255.255.255.255", 32}, {"0.0.0.0", 0},
               {"255.255.0", std::nullopt}, {"255.255.255.x", std::nullopt}, {"255.255..0", std::nullopt},
               {"", std::nullopt}, {"255.255.255.0.0", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(OnvifConfiguration::subnetMaskToPrefix(c.mask), c.prefix) << c.mask;
}

// An empty, non-numeric or out-of-range port falls back to the scheme's own, 443 or 80, instead of
// failing the change.
TEST(AddressChangeTexts, UrlTakesSchemeAndPortFromTheChoices) {
  auto query = kapi::KapiQuery::update().add("Network.IPv4.Dhcp", "1");
  struct Case {
    const char* port;
    bool https;
    const char* url;
  } cases[] = {
      {"", true, "https://10.0.0.5:443/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=1"},
      {"abc", true, "https://10.0.0.5:443/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=1"},
      {"8443", true, "https://10.0.0.5:8443/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=1"},
      {"", false, "http://10.0.0.5:80/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=1"},
      {"70000", false, "http://10.0.0.5:80/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceDiscovery::_buildApiUri("10.0.0.5", c.port, query, c.https), c.url);
  // An IPv6 address needs brackets, or its colons could not be told from the one before the port.
  EXPECT_EQ(DeviceDiscovery::_buildApiUri("::1", "80", query, false),
            "http://[::1]:80/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=1");
  // A host name throws rather than being looked up; only IP literals are accepted.
  EXPECT_ANY_THROW(DeviceDiscovery::_buildApiUri("camera.example", "80", query, false));
}

// Sends real route calls to one fake camera that answers both kAPI and ONVIF, so a test can see
// which of the two was used and in what way.
class AddressChangeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    console::setQuiet(true);
    onvif::FileSavingPrettyPrinter::setConsoleOutput(false);
    registerDiscoveryRoutes(table);
    camera.setAuth(FakeAuth::digest);
    onvif.setUser("admin", "vorpy");
    // The lambda's captures live until the end of this full expression, and onLoop() waits for the
    // coroutine, so using "this" inside it is valid.
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      co_return;
    }());
  }
  void TearDown() override {
    // The camera is stopped on the loop while the loop, declared before it, is still running.
    loop.onLoop(camera.stop());
    // The scale is not part of the fixture, so a test that shortened the limits would pass them on
    // to the next one without this reset.
    setTimeLimitScale(1);
    console::setQuiet(false);
  }

  // The HTTP status is expected to be 200 even when the change fails; success or failure is told
  // only by "status" in the JSON body.
  Json change(const std::string& query, const std::string& ip = "") {
    Request r;
    r.method = "GET";
    r.setTarget("/api/resolveIpConflict/?ipaddress=" + (ip.empty() ? address : ip) +
                "&username=admin&password=vorpy&useHttps=0&portNumber=80&" + query);
    Reply reply = dispatchOnLoop(loop, table, std::move(r));
    EXPECT_EQ(reply.status, 200u);
    return Json::parse(reply.body);
  }
  // The kAPI requests that carried a login.
  std::vector<std::string> kapiReceived() const {
    std::vector<std::string> out;
    // With digest login a request first arrives without credentials and is sent again after the
    // challenge. Counting only those with an Authorization header leaves one entry for each real
    // attempt.
    for (const auto& r : camera.requests())
      if (r.headers.has("Authorization") && r.target.starts_with("/kAPI/")) out.push_back(r.target);
    return out;
  }
  // The text goes into "data" for failures too, and "error" stays null in both cases.
  static Json status(bool ok, const std::string& data) { return Json{{"status", ok}, {"data", data}, {"error", nullptr}}; }

  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  // Built from camera and address, so both must be declared above it; the same holds for
  // recordWaits and waits below.
  FakeOnvif onvif{camera, address};
  RouteTable table;
  std::vector<std::chrono::milliseconds> waits;
  RecordedWaits recordWaits{waits};
};

// With DHCP on, the address and mask are left out even if the browser sent them. The isDhcp value
// is passed on as it came but encoded again, so the "&" in "x&y" stays part of the value and
// cannot start another parameter.
TEST_F(AddressChangeRoutes, KapiSendsOnlyWhatTheDhcpChoiceNeeds) {
  struct Case {
    const char* query;
    const char* sent;
  } cases[] = {
      {"isDhcp=1&changeip=10.1.1.9&subNetMask=255.255.255.0", "/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=1"},
      {"isDhcp=0&changeip=10.1.1.9&subNetMask=255.255.255.0",
       "/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=0&Network.IPv4.IPAddress=10.1.1.9&Network.IPv4.SubnetMask=255.255.255.0"},
      // Without "changeip" the route still sends the pair, empty.
      {"isDhcp=0", "/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=0&Network.IPv4.IPAddress=&Network.IPv4.SubnetMask="},
      {"isDhcp=x%26y", "/kAPI/element.cgi?action=update&Network.IPv4.Dhcp=x%26y"},
  };
  for (const auto& c : cases) {
    // The camera and the list of waits are shared by all rows, so what the previous row left must
    // go before exact lists are compared.
    camera.clearRequests();
    waits.clear();
    EXPECT_EQ(change(c.query), status(true, "Resolved IP")) << c.query;
    EXPECT_EQ(kapiReceived(), std::vector<std::string>{c.sent});
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{10s}) << "ten seconds after the camera's reply";
    EXPECT_TRUE(onvif.actions().empty());
  }
}

TEST_F(AddressChangeRoutes, RefusedLoginIsAnsweredWithoutOnvif) {
  // A refused login is a definite answer, so ONVIF is not tried with the same credentials.
  camera.setUser("admin", "another password");
  EXPECT_EQ(change("isDhcp=1"), status(false, "Invalid credential"));
  EXPECT_TRUE(onvif.actions().empty());
}

// A 200 status is not enough for kAPI to count as successful: an error text in the body leads to
// ONVIF just as a 404 does.
TEST_F(AddressChangeRoutes, OnvifTakesOverWhenKapiGivesNoUsableAnswer) {
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {{"404", answer(404)}, {"an error in a 200 body", answer(200, "Error 400")}};
  onvif.setRebootNeeded(false);
  for (const auto& c : cases) {
    onvif.clearCalls();
    waits.clear();
    camera.setFault("/kAPI/element.cgi", c.fault);
    EXPECT_EQ(change("isDhcp=1&changeip=10.1.1.9&subNetMask=255.255.0.0"),
              status(true, "Resolved conflict. Not require reboot"))
        << c.name;
    auto set = onvif.lastCall("SetNetworkInterfaces");
    ASSERT_TRUE(set) << c.name;
    // DHCP chosen: the manual address still goes along, with the flag true.
    EXPECT_NE(set->envelope.find("<tt:Address>10.1.1.9</tt:Address>"), std::string::npos) << set->envelope;
    EXPECT_NE(set->envelope.find("<tt:PrefixLength>16</tt:PrefixLength>"), std::string::npos);
    EXPECT_NE(set->envelope.find("<tt:DHCP>true</tt:DHCP>"), std::string::npos);
    // The single entry shows that this path waits 20 seconds and that the 10 seconds of a kAPI
    // success are not added.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{20s});
  }
}

// A mask of three pieces has no prefix, so the element is sent empty and the change still goes
// through instead of being refused.
TEST_F(AddressChangeRoutes, OnvifRebootsWhenTheCameraAsksAndOmitsABadPrefix) {
  camera.setFault("/kAPI/element.cgi", answer(404));
  onvif.setRebootNeeded(true);
  EXPECT_EQ(change("isDhcp=0&changeip=10.1.1.9&subNetMask=255.255.0"), status(true, "Rebooting in 30 seconds"));
  auto set = onvif.lastCall("SetNetworkInterfaces");
  ASSERT_TRUE(set);
  EXPECT_NE(set->envelope.find("<tt:Address>10.1.1.9</tt:Address><tt:PrefixLength/>"), std::string::npos)
      << set->envelope;
  EXPECT_NE(set->envelope.find("<tt:DHCP>false</tt:DHCP>"), std::string::npos);
  // The reply text only announces a reboot; this proves that the command reached the camera.
  EXPECT_TRUE(onvif.lastCall("SystemReboot"));
}

TEST_F(AddressChangeRoutes, FailuresOfBothAttempts) {
  // Nothing listens on this address: kAPI and the ONVIF connect both fail on the network.
  const std::string nobody = freeLoopbackAddress();
  // A refused connection and a timeout give different texts, and the route puts "failed" after
  // either one.
  EXPECT_EQ(change("isDhcp=1", nobody), status(false, "Something went wrong failed"));

  // A camera that never answers: the kAPI limit runs out, then the ONVIF connect's.
  Fault hang;
  hang.hang = true;
  camera.setFault("/kAPI/element.cgi", hang);
  // ONVIF has to hang as well, or it would take over and the change could succeed.
  camera.setFault("/onvif/device_service", hang);
  // Shrinks the limits to 0.2 percent, so that 10 seconds become 20 ms. It is set only now, so the
  // unreachable address above was tried under normal limits.
  setTimeLimitScale(0.002);
  EXPECT_EQ(change("isDhcp=1"), status(false, "Connection timeout failed"));
}

TEST_F(AddressChangeRoutes, AddressThatIsNoIpLiteralReachesNobody) {
  EXPECT_EQ(change("isDhcp=1", "camera.example"), status(false, "Invalid parameter"));
  // Counts requests of every kind, with or without a login, so neither attempt got as far as the
  // camera.
  EXPECT_EQ(camera.requestCount(), 0u);
}

}  // namespace
}  // namespace cvm::test
