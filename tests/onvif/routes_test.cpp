// The ONVIF routes end to end against the fake camera on loopback.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "onvif/onvif_fixture.hpp"
#include "core/camera/camera_url.hpp"
#include "platform/paths.hpp"
#include "support/silent_host.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;
using Actions = std::vector<std::string>;
// What a new connection sends before the request it was opened for. A test that finds these two in
// the action list knows that the connection was not taken from the cache.
const Actions kConnect{"GetSystemDateAndTime", "GetServices"};

// The first list is taken by value, so kConnect itself stays unchanged.
Actions concat(Actions a, const Actions& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(OnvifTest, TheConnectionIsCachedPerExactLogin) {
  std::string login = "username=admin&password=vorpy";
  ASSERT_EQ(get(q("getProfiles", login)).status, 200u);
  ASSERT_EQ(get(q("getProfiles", login)).status, 200u);
  // One connection serves both requests: the clock and the service list are read once, then the
  // profiles twice.
  EXPECT_EQ(onvif.actions(), concat(kConnect, {"GetProfiles", "GetProfiles"}));

  // This user differs from the first in the case of one letter, which is enough to make the cached
  // connection unfit and open a new one.
  onvif.setUser("Admin", "vorpy");
  onvif.clearCalls();
  ASSERT_EQ(get(q("getProfiles", "username=Admin&password=vorpy")).status, 200u);
  EXPECT_EQ(onvif.actions(), concat(kConnect, {"GetProfiles"}));
  EXPECT_EQ(OnvifConfiguration::cachedConnection()->login().userName, "Admin");
}

TEST_F(OnvifTest, AWrongLoginConnectsButFailsTheFirstSecuredRequest) {
  // Connecting needs no login from this camera, so a wrong password is not noticed yet and both
  // routes answer true.
  EXPECT_EQ(get(q("setNetworkInterfaces", "username=admin&password=wrong")).body, R"({"status":true})");
  EXPECT_EQ(get(q("setNetworkDefaultGateway", "username=admin&password=wrong")).body, R"({"status":true})");
  EXPECT_TRUE(securedActions().empty());
  expectInvalid(get(q("getNetworkInterfaces", "username=admin&password=wrong")));
  // Refused once: the camera's clock is read again, and as it has not moved nothing is sent twice.
  auto actions = onvif.actions();
  // The comparison below steps back two places from the end, which needs at least two entries.
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ((Actions{actions.end() - 2, actions.end()}), (Actions{"GetNetworkInterfaces", "GetSystemDateAndTime"}));
}

TEST_F(OnvifTest, GetServicesFaultFallsBackToCapabilities) {
  onvif.setFaultOnGetServices(true);
  EXPECT_EQ(get(q("getProfiles", "username=admin&password=vorpy")).status, 200u);
  // The fault costs one extra request, but the connection still comes about and the profiles are
  // read over it.
  EXPECT_EQ(onvif.actions(), (Actions{"GetSystemDateAndTime", "GetServices", "GetCapabilities", "GetProfiles"}));
}

// A connection attempt given up at its limit closes its socket then: the camera that accepted and
// never answered sees the close, not after the exchange's own 30 seconds.
TEST_F(OnvifTest, AConnectionGivenUpAtItsLimitIsClosed) {
  SilentHost host("127.0.0.1");
  // The scale shortens the limits: the 10 s given below become 10 * 0.02 = 0.2 s.
  setTimeLimitScale(0.02);
  const auto began = std::chrono::steady_clock::now();
  const std::string url = "http://127.0.0.1:" + std::to_string(host.port()) + "/onvif/device_service";
  // The address is passed by value, so it lives in the coroutine's own frame while the connection
  // is tried.
  auto connecting = [](std::string url) -> Task<std::string> {
    try {
      co_await OnvifConfiguration::openConnection(std::move(url), "admin", "vorpy", std::chrono::seconds(10));
      co_return "connected";
    } catch (const TimedOut& e) {
      co_return e.what();
    }
  };
  EXPECT_EQ(loop.onLoop(connecting(url)), "Connection timed out");
  // The scale is put back as soon as the attempt has ended, so that it does not shorten other
  // limits.
  setTimeLimitScale(1);
  const auto closed = host.waitAllClosed(20s);
  ASSERT_TRUE(closed) << "still open 20 s after the 200 ms limit";
  // The 3 s are slack for a slow machine and still far below the 30 s that the exchange would take
  // by itself.
  EXPECT_LT(*closed - began, 200ms + 3s);
}

TEST_F(OnvifTest, FailedExchangesGiveTheClientsTextsAndErrorRecords) {
  // The envelope and its body are left open here; the cases below close them, with or without a
  // fault inside.
  const std::string soap = R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>)";
  const std::string fault = soap + "<s:Fault><s:Reason><s:Text>No</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>";
  struct Case {
    unsigned status;  // 0: nothing listens
    std::string body, error;
    std::vector<std::string> records;  // messages of the Transport logger's error records, in order
  };
  // The status alone does not decide the error. A 500 with a fault is a failed operation, a 400
  // with a readable answer but no fault is a network failure, and a 500 that cannot be parsed
  // reports the XML error. A fault under status 200 gives its own content as the text and writes
  // no error record. An empty body, as with the 401, leaves out the response record.
  const Case cases[] = {
      {500, fault, onvif::kOperationFailed,
       {"\nERROR:\nHTTP status 500", "ERROR RESPONSE:\n" + fault, "ONVIF fault: {\"Reason\""}},
      {400, soap + "</s:Body></s:Envelope>", onvif::kNetworkFailed,
       {"\nERROR:\nHTTP status 400", "ERROR RESPONSE:\n", "Transport error: HTTP status 400"}},
      {401, "", onvif::kNetworkFailed, {"\nERROR:\nHTTP status 401", "Transport error: HTTP status 401"}},
      {500, "<unclosed>", "XML Parsing Error: ", {"\nERROR:\nHTTP status 500", "ERROR RESPONSE:\n<unclosed>"}},
      {200, fault, R"({"Reason":{"Text":{"$":"No"}}})", {}},
      {0, "", onvif::kNetworkFailed, {"\nERROR:\n", "Transport error: "}},
  };
  const Case* current = nullptr;
  // One route serves all the cases. The handler reads the pointer when a request arrives, so it
  // has to be set before each exchange.
  camera.route("/soap", [&current](const Request&) -> Task<Reply> {
    co_return Reply::bytes(current->status, current->body, "application/soap+xml");
  });
  auto logPath = paths::dataDir() / "exchange_log";
  // The records go to a file of their own, away from the log of the other ONVIF requests.
  onvif::OnvifLog::setPrinter(std::make_shared<onvif::FileSavingPrettyPrinter>(true, logPath));
  for (const Case& c : cases) {
    current = &c;
    // Removed before each case, so that a record of the case before cannot satisfy this one.
    std::filesystem::remove(logPath);
    // Status 0 aims at port 1 of the same address, where no camera listens.
    std::string url = c.status ? "http://" + address + "/soap" : "http://" + address + ":1/soap";
    std::string error;
    try {
      loop.onLoop(onvif::exchange(url, "<x/>"));
    } catch (const onvif::OnvifError& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with(c.error)) << c.status << ": " << error;
    // The printer is flushed before the file is read; records still pending would look like
    // missing ones.
    onvif::FileSavingPrettyPrinter::flush();
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    std::size_t at = 0;
    for (const auto& record : c.records) {
      // Each search starts at the last hit, which also checks the order. After a miss the position
      // is npos, so the later records of that case fail as well.
      at = log.find(" ERROR    Transport - " + record, at);
      EXPECT_NE(at, std::string::npos) << c.status << ": " << record;
    }
    if (c.records.empty()) {
      EXPECT_EQ(log.find(" ERROR "), std::string::npos) << c.status;
    }
  }
}

TEST_F(OnvifTest, DeviceRequestsGoToTheAddressTheCallerGave) {
  // A camera that names its services under another host and port (behind an address translation, say):
  // only its other services are taken from it.
  std::string other = freeLoopbackAddress();
  FakeCamera second;
  // The second camera names its services under port 1, where nothing listens. A device request
  // that followed that name would fail.
  FakeOnvif translated(second, other + ":1");
  loop.onLoop([&]() -> Task<void> {
    second.listenHttp(other, 80);
    co_return;
  }());
  std::string query = "?ipaddress=" + other + "&mac=" + kMac + "&username=admin&password=vorpy";
  EXPECT_EQ(get("/api/getNetworkDefaultGateway" + query).body, R"({"status":true,"ipv4Address":"192.168.1.1"})");
  translated.setFaultOnGetServices(true);  // the same through the capabilities
  // Without this the cached connection would be used again and the capabilities would not be asked
  // for.
  OnvifConfiguration::clearCachedConnection();
  EXPECT_EQ(get("/api/getNetworkDefaultGateway" + query).status, 200u);
  // The list covers both requests, since the calls were not cleared in between. The second
  // connection has the extra GetCapabilities after the refused GetServices.
  EXPECT_EQ(translated.actions(), (Actions{"GetSystemDateAndTime", "GetServices", "GetNetworkDefaultGateway",
                                           "GetSystemDateAndTime", "GetServices", "GetCapabilities",
                                           "GetNetworkDefaultGateway"}));
  // TearDown stops the fixture's own camera, so this one is stopped here, on the loop it runs on.
  loop.onLoop(second.stop());
}

TEST_F(OnvifTest, RequestAddressesMustBeIpLiterals) {
  // Host names are refused bare, with a port and inside a URL. An IP address is refused too once a
  // user and password stand in front of it. The values are encoded so that their colons, slashes
  // and at signs arrive as part of one parameter.
  for (const char* ip : {"localhost", "example.com", "localhost:80", "http://localhost/onvif/device_service",
                         "http://u:p@127.0.0.1/onvif/device_service", "http://u:p@127.0.0.1:80"})
    expectInvalid(get(std::string("/api/getProfiles?ipaddress=") + kapi::encodeValue(ip) + "&mac=" + kMac +
                      "&username=a&password=b"));
  // Nothing reached the camera, so the address is refused before a connection is tried.
  EXPECT_TRUE(onvif.calls().empty());
}

// The address of a camera whose device service has its own port: typed with the port, as a URL
// without a path, or as the whole service URL.
TEST_F(OnvifTest, AServiceUrlOnAnIpLiteralIsAnAddress) {
  for (const std::string& typed : {address + ":80", "http://" + address + ":80", "http://" + address + ":80/onvif/device_service"}) {
    // The three spellings mean the same camera, so a connection left from the one before could
    // hide a spelling that does not work.
    OnvifConfiguration::clearCachedConnection();
    onvif.clearCalls();
    EXPECT_EQ(get("/api/getProfiles?ipaddress=" + kapi::encodeValue(typed) + "&mac=" + kMac +
                  "&username=admin&password=vorpy")
                  .status,
              200u)
        << typed;
    EXPECT_EQ(onvif.actions(), concat(kConnect, {"GetProfiles"})) << typed;
  }
}

TEST_F(OnvifTest, ACameraThatWantsALoginForItsServiceList) {
  onvif.setDiscoveryNeedsLogin(true);
  EXPECT_EQ(get(q("getProfiles", "username=admin&password=vorpy")).status, 200u);
  // The service list is asked for without a login first and, once refused, again with one. Just
  // the second attempt counts as secured below.
  EXPECT_EQ(onvif.actions(), (Actions{"GetSystemDateAndTime", "GetServices", "GetServices", "GetProfiles"}));
  EXPECT_EQ(securedActions(), (Actions{"GetServices", "GetProfiles"}));
  storeCamera();
  // This query carries no login, so the route takes it from the record stored above.
  EXPECT_EQ(get(q("getCapabilities")).body, R"({"status":true,"firmwareUpgrade":true})");
}

// After the camera's clock jumps, the cached connection measures it again and the request goes through.
TEST_F(OnvifTest, ACameraClockThatJumpsIsMeasuredAgain) {
  ASSERT_EQ(get(q("getProfiles", "username=admin&password=vorpy")).status, 200u);
  onvif.setClockSkew(std::chrono::hours(3));
  onvif.clearCalls();
  ASSERT_EQ(get(q("getProfiles", "username=admin&password=vorpy")).status, 200u);
  // The first GetProfiles is dated by the old offset and refused. The clock is read again, its 3
  // hours are found, and the same request is sent once more.
  EXPECT_EQ(onvif.actions(), (Actions{"GetProfiles", "GetSystemDateAndTime", "GetProfiles"}));
  // The cast to minutes cuts off the fraction, so an offset a moment short of 3 hours reads 179;
  // hence the tolerance of 1.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::minutes>(OnvifConfiguration::cachedConnection()->clockOffset()).count(),
              180, 1);
}

TEST_F(OnvifTest, EncoderNumbersOutOfRangeSendNothing) {
  // With a record in place a refusal can come just from the body, not from a missing login.
  storeCamera();
  // Nested without end: refused before it is parsed.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  expectInvalid(call("POST", q("setVideoEncoderConfiguration"), deep));
  expectInvalid(call("POST", q("updateNetworkDetail"), R"({"token":)" + deep + "}"));
  // In order: a length far beyond any integer type, a height near the limit of a double, a
  // negative width, and 2^64 - 1, which no signed 64-bit number can hold.
  for (const char* bad : {R"({"@token":"t","Name":"n","H264":{"GovLength":{"$":1e30},"H264Profile":{"$":"High"}}})",
                          R"({"@token":"t","Name":"n","Resolution":{"Width":1920,"Height":1e300}})",
                          R"({"@token":"t","Name":"n","Resolution":{"Width":-1,"Height":1080}})",
                          R"({"@token":"t","Name":"n","UseCount":18446744073709551615})"}) {
    onvif.clearCalls();
    expectInvalid(call("POST", q("setVideoEncoderConfiguration"), bad));
    // The numbers are checked before the camera is contacted at all, not just before the write.
    EXPECT_TRUE(onvif.calls().empty()) << bad;
  }
}

TEST_F(OnvifTest, AFaultWithBytesThatAreNotUtf8IsAnOnvifFailure) {
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, but a "<" follows it. A fault's content
  // becomes the error text as JSON, and bytes that are not UTF-8 must not turn that into another
  // kind of exception.
  camera.route("/bad-fault", [](const Request&) -> Task<Reply> {
    co_return Reply::bytes(200,
                           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><s:Fault><s:Reason>"
                           "<s:Text>caf\xe9</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>",
                           "application/soap+xml");
  });
  EXPECT_THROW(loop.onLoop(onvif::exchange("http://" + address + "/bad-fault", "<x/>")), onvif::OnvifError);
}

TEST_F(OnvifTest, RebootAndFactoryDefault) {
  storeCamera();
  Reply reboot = get(q("systemReboot"));
  EXPECT_EQ(reboot.body, R"({"status":true,"message":"Rebooting in 30 seconds"})");
  EXPECT_EQ(reboot.headers.get("Content-Type"), "application/json");
  // The plain reboot route answers at once. The maintenance route below waits 20 s after its
  // reboot and after its factory default.
  EXPECT_TRUE(waits.empty());

  // The type is matched without regard to case and written to the camera as "Hard".
  EXPECT_EQ(get(q("systemMaintenance", "type=HARD")).body, R"({"status":true})");
  EXPECT_NE(onvif.lastCall("SetSystemFactoryDefault")->envelope.find("<tds:FactoryDefault>Hard</tds:FactoryDefault>"),
            std::string::npos);
  EXPECT_EQ(get(q("systemMaintenance", "type=Reboot")).body, R"({"status":true})");
  // The list has grown over the whole test so far: one wait for HARD, one for Reboot, none for the
  // first reboot.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{20s, 20s}));

  onvif.clearCalls();
  expectInvalid(get(q("systemMaintenance", "type=restart")));
  EXPECT_EQ(securedActions(), Actions{});

  EXPECT_EQ(get(q("setSystemFactoryDefault", "username=admin&password=vorpy")).body, R"({"status":true})");
  // This route takes no type and asks for the soft default.
  EXPECT_NE(onvif.lastCall("SetSystemFactoryDefault")->envelope.find(">Soft<"), std::string::npos);

  onvif.clearCalls();
  // A login without its password is refused before anything is sent, which is why the list at the
  // end holds a single action.
  expectInvalid(get(q("setSystemFactoryDefault", "username=admin")));
  onvif.setFault("SetSystemFactoryDefault", 500);
  expectInvalid(get(q("systemMaintenance", "type=soft")));
  // The faulted request is still listed: its login was accepted, and the camera failed it
  // afterwards.
  EXPECT_EQ(securedActions(), Actions{"SetSystemFactoryDefault"});
}

TEST_F(OnvifTest, WithoutARecordNothingIsSent) {
  // None of these requests has a login in its query, so the routes depend on the stored record.
  // Without one they answer with an error and do not even read the camera's clock.
  for (const char* route : {"systemReboot", "getNetworkDetail", "getImagingSettings", "getSnapshot",
                            "getVideoStreamingDetail", "getCapabilities", "getUserName", "getCameraInformation"})
    expectInvalid(get(q(route)));
  expectInvalid(get(q("systemMaintenance", "type=reboot")));
  EXPECT_TRUE(onvif.calls().empty());
}

TEST_F(OnvifTest, NetworkReads) {
  std::string login = "username=admin&password=vorpy";
  // The MAC is passed on in the lower case the camera uses, unlike in the identification, which
  // turns it into upper case.
  EXPECT_EQ(get(q("getNetworkInterfaces", login)).body,
            R"({"status":true,"ipAddress":")" + address + R"(","dhcp":false,"macAddress":"02:00:00:ab:cd:ef"})");
  EXPECT_EQ(get(q("getNetworkDefaultGateway", login)).body, R"({"status":true,"ipv4Address":"192.168.1.1"})");
  EXPECT_EQ(get(q("getDns", login)).body, R"({"status":true,"ipv4Address":"8.8.4.4"})");

  storeCamera();
  EXPECT_EQ(get(q("getNetworkDetail")).body,
            R"({"status":true,"token":"eth0","dhcp":false,"ipAddress":")" + address + R"(","prefixLength":24,)"
            R"("networkGateway":"192.168.1.1","dnsAddress":"8.8.4.4"})");
  // With DHCP on, the address comes from the camera's DHCP entry and not from its manual one.
  onvif.setDhcp(true);
  EXPECT_EQ(json(get(q("getNetworkDetail")))["ipAddress"], "192.168.7.9");
  // Without the DHCP entries the address and prefix become null, while the DNS address becomes an
  // empty string. The reply keeps all its fields either way.
  onvif.omit("FromDHCP");
  onvif.omit("DNSFromDHCP");
  EXPECT_EQ(get(q("getNetworkDetail")).body,
            R"({"status":true,"token":"eth0","dhcp":true,"ipAddress":null,"prefixLength":null,)"
            R"("networkGateway":"192.168.1.1","dnsAddress":""})");

  // The reply has room for one interface, so a camera that reports two is an error and not a
  // choice of the first.
  onvif.setTwoInterfaces(true);
  expectInvalid(get(q("getNetworkDetail")));
  expectInvalid(get(q("getNetworkInterfaces", login)));
}

TEST_F(OnvifTest, SetDnsWritesTheFixedServer) {
  EXPECT_EQ(get(q("setDNS", "username=admin&password=vorpy&dns=1.1.1.1")).body, R"({"status":true})");
  auto call = onvif.lastCall("SetDNS");
  ASSERT_TRUE(call);
  EXPECT_NE(call->envelope.find("<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP><tds:SearchDomain/><tds:DNSManual>"
                                "<tt:Type>IPv4</tt:Type><tt:IPv4Address>10.0.0.2</tt:IPv4Address></tds:DNSManual>"
                                "</tds:SetDNS>"),
            std::string::npos);
}

TEST_F(OnvifTest, UpdateNetworkDetail) {
  storeCamera();
  std::string body = R"({"token":"eth0","dhcp":false,"ipAddress":"192.168.1.30","prefixLength":24,)"
                     R"("networkGateway":"192.168.1.1","dns":"192.168.1.2"})";
  EXPECT_EQ(call("POST", q("updateNetworkDetail"), body).body, R"({"status":true,"rebootNeeded":true})");
  // The list is compared in full, so it fixes the order of the three writes as well: interface,
  // gateway, DNS.
  EXPECT_EQ(securedActions(), (Actions{"SetNetworkInterfaces", "SetNetworkDefaultGateway", "SetDNS"}));
  EXPECT_NE(onvif.lastCall("SetNetworkInterfaces")->envelope.find(
                "<tt:Manual><tt:Address>192.168.1.30</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual>"
                "<tt:DHCP>false</tt:DHCP>"),
            std::string::npos);

  // When the camera does not say whether it needs a reboot, the reply says null and does not turn
  // that into false.
  onvif.omit("RebootNeeded");
  EXPECT_EQ(call("POST", q("updateNetworkDetail"), R"({"token":"eth0","dhcp":true,"ipAddress":"1.2.3.4","prefixLength":8})").body,
            R"({"status":true,"rebootNeeded":null})");

  onvif.clearCalls();
  // In order: a prefix length given as text, no token, no JSON, and JSON that is not an object.
  // All are refused before the camera is contacted.
  for (const char* bad : {R"({"token":"eth0","dhcp":false,"ipAddress":"1.2.3.4","prefixLength":"24"})",
                          R"({"dhcp":false,"ipAddress":"1.2.3.4","prefixLength":24})", "not json", "[1]"})
    expectInvalid(call("POST", q("updateNetworkDetail"), bad));
  EXPECT_TRUE(onvif.calls().empty());
}

TEST_F(OnvifTest, UpdateNetworkWithOutToken) {
  storeCamera();
  EXPECT_EQ(call("POST", q("updateNetworkWithOutToken"), R"({"dns":"192.168.1.2"})").body, R"({"status":true})");
  // The body has no token, so the interfaces are read first. Just the DNS server was given, so
  // nothing else is written and no reboot follows.
  EXPECT_EQ(securedActions(), (Actions{"GetNetworkInterfaces", "SetDNS"}));
  EXPECT_NE(onvif.lastCall("SetDNS")->envelope.find("<tds:FromDHCP>false</tds:FromDHCP>"), std::string::npos);

  onvif.clearCalls();
  Reply rebooted = call("POST", q("updateNetworkWithOutToken"),
                        R"({"ipAddress":"192.168.1.31","networkGateway":"192.168.1.1","dhcp":false})");
  EXPECT_EQ(rebooted.body, R"({"status":true,"message":"Rebooting in 30 seconds"})");
  // With an address in the body the gateway is written before the interface, and the camera is
  // rebooted at the end.
  EXPECT_EQ(securedActions(),
            (Actions{"GetNetworkInterfaces", "SetNetworkDefaultGateway", "SetNetworkInterfaces", "SystemReboot"}));
  // The body gave no prefix length, and the element is sent empty instead of being left out.
  EXPECT_NE(onvif.lastCall("SetNetworkInterfaces")->envelope.find("<tt:PrefixLength/>"), std::string::npos);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{5s});

  onvif.clearCalls();
  // The body is parsed after the interfaces have been read, so one request has already gone out.
  // The parse error leaves the route as an exception and not as an error reply.
  EXPECT_ANY_THROW(call("POST", q("updateNetworkWithOutToken"), "not json"));
  EXPECT_EQ(securedActions(), Actions{"GetNetworkInterfaces"});
}

TEST_F(OnvifTest, UserNameAndPasswordChange) {
  storeCamera();
  CameraAuthManager::clear();  // a record only read back from the store carries no login
  EXPECT_EQ(get(q("getUserName")).body, R"({"status":true,"username":""})");
  storeCamera();
  EXPECT_EQ(get(q("getUserName")).body, R"({"status":true,"username":"admin"})");

  // Another user keeps its own level, and the held login stays.
  onvif.setUser("operator", "op", "Operator");
  EXPECT_EQ(get(q("updateUser", "username=operator&password=op2")).body, R"({"status":true})");
  EXPECT_NE(onvif.lastCall("SetUser")->envelope.find("<tt:UserLevel>Operator</tt:UserLevel>"), std::string::npos);
  EXPECT_EQ(onvif.users()["operator"].password, "op2");
  EXPECT_EQ(record()->password, "vorpy");

  // The held user: the new password becomes the held one, and the next request connects anew.
  EXPECT_EQ(get(q("updateUser", "username=admin&password=n3w")).body, R"({"status":true})");
  EXPECT_EQ(record()->password, "n3w");
  onvif.clearCalls();
  EXPECT_EQ(get(q("getNetworkDetail")).status, 200u);
  // A cached connection would have started with the network request. The clock read shows that the
  // one with the old password was dropped.
  EXPECT_EQ(onvif.actions().front(), "GetSystemDateAndTime");

  // When the camera refuses the change, the held password must stay the old one, or the next
  // requests would use a login that the camera does not know.
  onvif.setFault("SetUser", 400);
  expectInvalid(get(q("updateUser", "username=admin&password=other")));
  EXPECT_EQ(record()->password, "n3w");
  expectInvalid(get(q("updateUser", "username=nobody&password=x")));
}

TEST_F(OnvifTest, CapabilitiesAndFirmwareUpgradeAddress) {
  storeCamera();
  EXPECT_EQ(get(q("getCapabilities")).body, R"({"status":true,"firmwareUpgrade":true})");
  // A capability the camera leaves out is null, which differs from a plain false.
  onvif.omit("Device");
  EXPECT_EQ(get(q("getCapabilities")).body, R"({"status":true,"firmwareUpgrade":null})");
  // The status is the text "true" here, not the boolean of the other replies, and the expected
  // string pins that down. A missing upload delay is null.
  EXPECT_EQ(get(q("getFirmwareUpgrade", "username=admin&password=vorpy")).body,
            R"({"status":"true","uploadUri":"http://)" + address +
                R"(/firmware/upload","expectedDownTime":"PT2M","uploadDelay":null})");
}

TEST_F(OnvifTest, ClockSkewIsAppliedPerConnection) {
  // A camera two hours ahead accepts requests only when they are dated by its own clock.
  onvif.setClockSkew(std::chrono::hours(2));
  std::string other = freeLoopbackAddress();
  FakeCamera second;
  FakeOnvif secondOnvif(second, other);
  loop.onLoop([&]() -> Task<void> {
    second.listenHttp(other, 80);
    co_return;
  }());
  // Both connections are open before either is used. If the offset were shared, the second connect
  // would replace the 2 hours of the first, and the first camera would refuse its request.
  auto skewed = loop.onLoop(OnvifConfiguration::onvifConnect(address, "admin", "vorpy"));
  auto plain = loop.onLoop(OnvifConfiguration::onvifConnect(other, "admin", "vorpy"));
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::minutes>(skewed->clockOffset()).count(), 120, 1);
  EXPECT_EQ(loop.onLoop(skewed->getDeviceInformation()).model, "FC-5000");
  EXPECT_EQ(loop.onLoop(plain->getDeviceInformation()).model, "FC-5000");
  loop.onLoop(second.stop());
}

TEST_F(OnvifTest, VideoEncoderReadAndWrite) {
  storeCamera();
  Json detail = json(get(q("getVideoStreamingDetail")));
  EXPECT_EQ(detail["configuration"].dump(),
            R"({"videoSourceConfiguration.token":"vs_1","videoEncoderConfiguration.token":"vec_1",)"
            R"("videoEncoderConfiguration.rateControl.bitrateLimit":4096,"videoEncoderConfiguration.rateControl.encodingInterval":1,)"
            R"("videoEncoderConfiguration.rateControl.frameRateLimit":25,"videoEncoderConfiguration.resolution.width":1920,)"
            R"("videoEncoderConfiguration.resolution.height":1080,"videoEncoderConfiguration.quality":5.0,)"
            R"("videoEncoderConfiguration.name":"Main stream","videoEncoderConfiguration.h264.govLength":32})");
  // The H264 ranges are keyed Min and Max, the JPEG ranges min and max. The string is compared
  // whole, so a change of case shows up here.
  EXPECT_EQ(detail["options"].dump(),
            R"({"quality":{"Min":0,"Max":10},"h264":{"frameRateRange":{"Min":1,"Max":30},)"
            R"("encodingIntervalRange":{"Min":1,"Max":1},"govLengthRange":{"Min":1,"Max":300},)"
            R"("resolution":["1920*1080","1280*720"]},"jpeg":{"frameRateRange":{"min":1,"max":15},)"
            R"("encodingIntervalRange":{"min":1,"max":2},"govLengthRange":{"min":null,"max":null},"resolution":["640*480"]}})");
  // The profile is given out in lower case, and the write below has to turn "high" back into the
  // "High" that the camera knows.
  EXPECT_EQ(detail["encoder"]["H264"].dump(), R"({"GovLength":{"$":32},"H264Profile":{"$":"high"}})");
  EXPECT_EQ(detail["encoder"]["Multicast"]["Address"]["IPv4Address"], "239.0.0.1");

  // The encoder object sent back unchanged writes the camera's own profile.
  EXPECT_EQ(call("POST", q("setVideoEncoderConfiguration"), detail["encoder"].dump()).body,
            R"({"status":true,"message":"video encoder successfully updated"})");
  auto sent = onvif.lastCall("SetVideoEncoderConfiguration");
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->envelope.find("<tt:H264Profile>High</tt:H264Profile>"), std::string::npos);
  EXPECT_NE(sent->envelope.find("xmlns:trt="), std::string::npos);

  onvif.clearCalls();
  // An array is no encoder object. The request is refused and no write is sent.
  expectInvalid(call("POST", q("setVideoEncoderConfiguration"), "[]"));
  EXPECT_FALSE(onvif.lastCall("SetVideoEncoderConfiguration"));
  EXPECT_EQ(json(get(q("getVideoSourceConfigurationOptions", "username=admin&password=vorpy")))["status"], true);

  // Without JPEG options the reply keeps its shape: the ranges hold nulls and the resolution list
  // is empty.
  onvif.omit("JPEG");
  EXPECT_EQ(json(get(q("getVideoStreamingDetail")))["options"]["jpeg"].dump(),
            R"({"frameRateRange":{"min":null,"max":null},"encodingIntervalRange":{"min":null,"max":null},)"
            R"("govLengthRange":{"min":null,"max":null},"resolution":[]})");
  onvif.setProfiles({FakeProfile{"p1", "vs_1", false}, FakeProfile{"p2", "vs_2", true}});
  expectInvalid(get(q("getVideoStreamingDetail")));
}

TEST_F(OnvifTest, ImagingProfilesAndSnapshot) {
  storeCamera();
  EXPECT_EQ(get(q("getImagingSettings")).body,
            R"({"status":true,"contrast":30.0,"colorSaturation":40.0,"brightness":50.0,"sharpness":20.0})");
  EXPECT_EQ(get(q("getOptions")).body,
            R"({"status":true,"Brightness":{"Min":0.0,"Max":100.0},"ColorSaturation":{"Min":0.0,"Max":100.0},)"
            R"("Contrast":{"Min":0.0,"Max":100.0},"Sharpness":{"Min":0.0,"Max":100.0}})");
  // The values are written as decimals, 50 as 50.0, and in the envelope's order: colour saturation
  // comes before contrast, although the query has them the other way round.
  EXPECT_EQ(get(q("setImagingSettings", "brightness=50&contrast=7.25&colorSaturation=1&sharpness=0")).body,
            R"({"status":true})");
  auto set = onvif.lastCall("SetImagingSettings");
  ASSERT_TRUE(set);
  EXPECT_NE(set->envelope.find("<tt:Brightness>50.0</tt:Brightness><tt:ColorSaturation>1.0</tt:ColorSaturation>"
                               "<tt:Contrast>7.25</tt:Contrast><tt:Sharpness>0.0</tt:Sharpness>"),
            std::string::npos);
  EXPECT_EQ(onvif.imaging()["Contrast"], 7.25);
  // The last request is a read, so the settings are fetched once more after the write.
  EXPECT_EQ(onvif.actions().back(), "GetImagingSettings");

  onvif.clearCalls();
  expectInvalid(get(q("setImagingSettings", "brightness=50&contrast=abc&colorSaturation=1&sharpness=0")));
  EXPECT_TRUE(onvif.actions().empty());  // a value that is not a number sends nothing

  onvif.omit("Sharpness");
  EXPECT_EQ(json(get(q("getImagingSettings")))["sharpness"], nullptr);

  // The first profile has no video source. The imaging request therefore uses vs_2 of the second,
  // while the profile and snapshot replies below still describe the first.
  onvif.setProfiles({FakeProfile{"p1", std::nullopt, true}, FakeProfile{"p2", "vs_2", true}});
  get(q("getImagingSettings"));
  EXPECT_NE(onvif.lastCall("GetImagingSettings")->envelope.find("<VideoSourceToken>vs_2</VideoSourceToken>"),
            std::string::npos);
  EXPECT_EQ(json(get(q("getProfiles", "username=admin&password=vorpy")))["videoSourceConfiguration.token"], nullptr);

  EXPECT_EQ(get(q("getSnapshot")).body,
            R"({"status":true,"snapshot_url":"http://)" + address + R"(/snapshot/p1.jpg"})");
  expectInvalid(get(q("getProfiles", "password=vorpy")));

  // A camera without profiles leaves these routes no token to ask with, and they answer with an
  // error.
  onvif.setProfiles({});
  for (const char* route : {"getImagingSettings", "getOptions", "getSnapshot", "getVideoStreamingDetail"})
    expectInvalid(get(q(route)));
  expectInvalid(get(q("setImagingSettings", "brightness=1&contrast=1&colorSaturation=1&sharpness=1")));
  expectInvalid(get(q("getProfiles", "username=admin&password=vorpy")));
}

TEST_F(OnvifTest, SnapshotUsesMedia2WhenOffered) {
  storeCamera();
  onvif.setMedia2(true);
  EXPECT_EQ(json(get(q("getSnapshot")))["snapshot_url"], "http://" + address + "/snapshot/profile_1.jpg");
  // Both media services can give a snapshot address, so the path of the request is what tells
  // which one was asked.
  EXPECT_EQ(onvif.lastCall("GetSnapshotUri")->path, "/onvif/media2_service");
}

TEST_F(OnvifTest, Identification) {
  // The camera gives its MAC in lower case. The reply has it in upper case, and record() finds the
  // stored record under that spelling too.
  onvif.setHwAddress("02:00:00:ab:cd:ef");
  Reply r = loop.onLoop(OnvifConfiguration::getOnvifDeviceDetail(address, "admin", "vorpy", std::string("")));
  EXPECT_EQ(r.body, R"({"status":true,"cameras":[{"name":"FC-5000","productCode":"FC5000-HW","model":"FC-5000",)"
                    R"("hostName":")" + address + R"(","firmwareVersion":"1.2.3","mac":"02:00:00:AB:CD:EF",)"
                    R"("camera_status":"Normal","group":"","cameraType":"onvif","interfaceIP":""}]})");
  auto stored = record();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cameraType, "onvif");
  EXPECT_EQ(stored->userName, "admin");

  // A stored grouping wins over the given group; getCameraInformation uses the held login.
  stored->grouping = "Lobby";
  EXPECT_EQ(json(get(q("getCameraInformation")))["cameras"][0]["group"], "Lobby");

  // The same wrong login gives two different answers: this call has its own error text, while
  // getDeviceDetail gives the common invalid reply.
  Reply wrong = loop.onLoop(OnvifConfiguration::getOnvifDeviceDetail(address, "admin", "nope", std::nullopt));
  EXPECT_EQ(wrong.body, R"({"status":false,"error":"Something Went Wrong"})");
  expectInvalid(loop.onLoop(OnvifConfiguration::getDeviceDetail(address, "admin", "nope")));

  // The login is right here. A missing model is enough for the mismatch text.
  onvif.omit("Model");
  EXPECT_EQ(loop.onLoop(OnvifConfiguration::getOnvifDeviceDetail(address, "admin", "vorpy", std::nullopt)).body,
            R"({"status":false,"error":"UserName or password Mismatch"})");
}

TEST_F(OnvifTest, IdentificationWithoutHardwareAddressStoresNothing) {
  onvif.omit("HwAddress");
  Reply detail = loop.onLoop(OnvifConfiguration::getDeviceDetail(address, "admin", "vorpy"));
  // Without a hardware address this reply has null, while the identification below has an empty
  // string.
  EXPECT_EQ(json(detail)["macAddress"], nullptr);
  Json cam = json(loop.onLoop(OnvifConfiguration::getOnvifDeviceDetail(address, "admin", "vorpy", std::string("G"))));
  EXPECT_EQ(cam["cameras"][0]["mac"], "");
  EXPECT_EQ(cam["cameras"][0]["group"], "G");
  // Records are looked up by MAC, so a camera without one is shown to the caller but not kept.
  EXPECT_FALSE(record());
}

TEST_F(OnvifTest, TheLogMasksPasswordsAndKeepsTheLineFormat) {
  storeCamera();
  // The new password travels in the body of a SetUser request, so the log has to mask it there as
  // well as in the login header.
  onvif.setUser("operator", "op", "Operator");
  ASSERT_EQ(get(q("updateUser", "username=operator&password=SuperSecret1")).status, 200u);
  onvif::FileSavingPrettyPrinter::flush();
  std::ifstream in(paths::dataDir() / "onvif_log");
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  EXPECT_NE(log.find(" INFO     OnvifClient - initializing ...\n"), std::string::npos);
  EXPECT_NE(log.find(" DEBUG    DeviceManagement - setUsers\n"), std::string::npos);
  EXPECT_NE(log.find("<tt:Password>****</tt:Password>"), std::string::npos);
  EXPECT_EQ(log.find("SuperSecret1"), std::string::npos);
  EXPECT_EQ(log.find("<Password Type"), log.find("<Password Type=\"http"));  // every digest masked
  // Four is the length of the mask: the first closing tag lies 4 characters after the start of the
  // first masked ending just when the digest before it is masked.
  EXPECT_EQ(log.find("</Password>"), log.find("****</Password>") + 4);
}

}  // namespace
}  // namespace cvm::test
