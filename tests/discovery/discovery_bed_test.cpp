// Discovery end to end in a private bed of network namespaces: fake cameras each in a namespace of
// their own on 192.0.2.0/24, and behind a router on 198.51.100.0/24. Nothing leaves the test's own
// network namespace.
#include <gtest/gtest.h>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "core/routes/route_table.hpp"
#include "discovery/device_discovery.hpp"
#include "discovery/discovery_subsystem.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_discovery.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/route_calls.hpp"
#include "platform/neighbour_table.hpp"
#include "platform/process.hpp"
#include "util/time_limits.hpp"
#include "util/console.hpp"

#include <filesystem>

namespace cvm::test {
namespace {

struct CameraSpec {
  std::string address, mac, name;
  std::string configurationStatus = "1";
  ProbeKnobs knobs;
  bool refusesLogin = false;
  bool onvifOnly = false;
};

// One camera of the bed: its namespace, its kAPI and ONVIF fake and its WS-Discovery responder.
struct BedCamera {
  CameraSpec spec;
  NamespaceBed::Camera* ns = nullptr;
  std::unique_ptr<FakeCamera> http;
  std::unique_ptr<FakeOnvif> onvif;
  std::unique_ptr<FakeDiscovery> discovery;
};

class DiscoveryBed : public ::testing::Test {
 protected:
  void SetUp() override { console::setQuiet(true); }
  void TearDown() override {
    for (auto& c : cameras) {
      if (c->discovery) c->discovery->stop();
      if (c->http) c->ns->thread->run([&] { asio::co_spawn(c->ns->thread->executor(), c->http->stop(), asio::detached); });
    }
    discoveryTiming() = DiscoveryTiming{};
    setTimeLimitScale(1);
    console::setQuiet(false);
  }

  void start() {
    bed = std::make_unique<NamespaceBed>();
    registerDiscoveryRoutes(table);
  }

  BedCamera& add(CameraSpec spec) {
    auto c = std::make_unique<BedCamera>();
    c->spec = spec;
    c->ns = &bed->addCamera(spec.address, spec.mac);
    c->http = std::make_unique<FakeCamera>(FakeCameraOptions{}, c->ns->thread->executor());
    c->http->setAuth(FakeAuth::digest);
    if (spec.refusesLogin) c->http->setUser("admin", "another password");
    c->http->set("Network.MacAddress", spec.mac);
    c->http->set("System.FriendlyName", spec.name);
    c->http->set("System.ProductCode", "PC-" + spec.name);
    c->http->set("System.ModelName", "Model-" + spec.name);
    c->http->set("System.Version.Firmware", "1.2.3");
    c->http->set("System.ConfigurationStatus", spec.configurationStatus);
    c->http->set("Network.IPv4.IPAddress", spec.address);
    if (spec.onvifOnly) {
      Fault notHere;
      notHere.status = 404;
      c->http->setFault("/kAPI/element.cgi", notHere);
      c->onvif = std::make_unique<FakeOnvif>(*c->http, spec.address);
      c->onvif->setUser("admin", "vorpy");
      c->onvif->setDeviceInformation("Onvif-" + spec.name, "HW-" + spec.name);
      c->onvif->setHwAddress(spec.mac);
    }
    auto* raw = c.get();
    c->ns->thread->run([raw] {
      raw->http->listenHttps(raw->spec.address, 443);
      raw->http->listenHttp(raw->spec.address, 80);
      raw->discovery = std::make_unique<FakeDiscovery>(raw->ns->thread->executor(), raw->spec.address, raw->spec.mac,
                                                       raw->spec.knobs);
    });
    cameras.push_back(std::move(c));
    return *cameras.back();
  }

  Reply get(const std::string& target) {
    Request r;
    r.method = "GET";
    r.setTarget(target);
    return dispatchOnLoop(loop, table, std::move(r));
  }

  static std::string search(const std::string& type, const std::string& iplist) {
    return "/api/getPrerequisiteDeviceDiscover?networkType=" + type + "&username=admin&password=vorpy&is_back=0&iplist=" +
           iplist + "&selectedProtocol=&httpPort=80&httpsPort=443";
  }

  // The identification request that the browser sends back for a candidate.
  static std::string identification(const Json& c) {
    std::string t = "/api/getIndividualDeviceDetails?interfaceName=cvmbr0";
    for (const auto& [k, v] : c.items())
      t += "&" + k + "=" + kapi::encodeValue(v.is_string() ? v.get<std::string>() : std::string());
    return t;
  }

  TempHome home;
  LoopThread loop;
  RouteTable table;
  std::unique_ptr<NamespaceBed> bed;
  std::vector<std::unique_ptr<BedCamera>> cameras;
};

const Json* byAddress(const Json& list, const std::string& address) {
  for (const auto& c : list)
    if (c.contains("ipAddress") && c["ipAddress"] == address) return &c;
  return nullptr;
}

TEST_F(DiscoveryBed, MulticastSearchThenIdentification) {
  CVM_ENTER_NAMESPACE_BED();
  start();
  ProbeKnobs named;
  named.name = "Lobby%20Cam";
  named.hardware = "ABC-123";
  add({"192.0.2.10", "02:00:00:00:00:10", "normal", "1", named});
  add({"192.0.2.11", "02:00:00:00:00:11", "fresh", "0"});
  add({"192.0.2.12", "02:00:00:00:00:12", "locked", "1", {}, true});
  add({"192.0.2.13", "02:00:00:00:00:13", "onvif", "1", {}, false, true});
  ProbeKnobs noMac, noXAddrs, late, twice, broken, ipv6First;
  noMac.endpointWithoutMac = true;
  noXAddrs.emptyXAddrs = true;
  late.delay = std::chrono::milliseconds(1500);
  twice.replies = 2;
  broken.malformed = true;
  ipv6First.ipv6XAddrFirst = true;
  add({"192.0.2.14", "02:00:00:00:00:14", "nomac", "1", noMac});
  add({"192.0.2.15", "02:00:00:00:00:15", "noxaddrs", "1", noXAddrs});
  add({"192.0.2.16", "02:00:00:00:00:16", "late", "1", late});
  add({"192.0.2.17", "02:00:00:00:00:17", "twice", "1", twice});
  add({"192.0.2.18", "02:00:00:00:00:18", "broken", "1", broken});
  add({"192.0.2.19", "02:00:00:00:00:19", "ipv6first", "1", ipv6First});
  ProbeKnobs bareHost;
  bareHost.xaddrHost = "192";  // passes the first-part test, has no second part
  add({"192.0.2.9", "02:00:00:00:00:09", "barehost", "1", bareHost});

  Reply reply = get(search("Network", "192.0.2.1"));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  Json candidates = Json::parse(reply.body);
  // 10..14 once, 17 twice; 15 (no XAddrs), 16 (late), 18 (malformed), 19 (IPv6 host first) and
  // 9 (host "192") give none.
  ASSERT_EQ(candidates.size(), 7u) << reply.body;
  const Json* normal = byAddress(candidates, "192.0.2.10");
  ASSERT_TRUE(normal);
  EXPECT_EQ(*normal, (Json{{"url", std::string("https://192.0.2.10") + kIdentityPath},
                           {"ipAddress", "192.0.2.10"},
                           {"userName", "admin"},
                           {"password", "vorpy"},
                           {"mac", "02:00:00:00:00:10"},
                           {"deviceName", "Lobby Cam"},
                           {"hardware", "ABC-123"},
                           {"interfaceIP", "192.0.2.1"},
                           {"selectedProtocol", ""},
                           {"httpPort", "80"},
                           {"httpsPort", "443"}}));
  EXPECT_EQ((*byAddress(candidates, "192.0.2.14"))["mac"], "");
  for (auto& c : cameras)
    EXPECT_EQ(c->discovery->probes().size(), 1u) << c->spec.address;  // one datagram per selected address
  EXPECT_NE(cameras[0]->discovery->probes()[0].find("dn:NetworkVideoTransmitter tds:Device"), std::string::npos);

  struct Expect {
    const char* address;
    const char* status;
    const char* name;
    const char* type;
  } expected[] = {
      {"192.0.2.10", "Normal", "normal", "kAPI"},
      {"192.0.2.11", "UnConfigured", "fresh", "kAPI"},
      {"192.0.2.12", "UnAuthorized", "", "kAPI"},
      {"192.0.2.13", "Normal", "Onvif-onvif", "onvif"},
  };
  for (const auto& e : expected) {
    Reply r = get(identification(*byAddress(candidates, e.address)));
    ASSERT_EQ(r.status, 200u) << r.body;
    Json camera = Json::parse(r.body);
    EXPECT_EQ(camera["camera_status"], e.status) << e.address << " " << r.body;
    EXPECT_EQ(camera["name"], e.name) << r.body;
    EXPECT_EQ(camera["cameraType"], e.type) << r.body;
  }
  // The accepted login is held for the camera's MAC.
  auto record = loop.onLoop(PreferenceHelper::getCameraAuthorization("02:00:00:00:00:10"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->userName, "admin");
  EXPECT_FALSE(loop.onLoop(PreferenceHelper::getCameraAuthorization("02:00:00:00:00:12")));
}

// A site's cameras answer the probe within the same few milliseconds: a burst of 300 replies is
// read whole, not cut short by a full receive buffer.
TEST_F(DiscoveryBed, MulticastSearchKeepsABurstOfReplies) {
  CVM_ENTER_NAMESPACE_BED();
  start();
  // The burst leaves at once, but its sender may start late on a loaded machine.
  discoveryTiming().multicastListen = std::chrono::milliseconds(3000);
  ProbeKnobs burst;
  burst.replies = 300;
  add({"192.0.2.10", "02:00:00:00:00:10", "burst", "1", burst});
  Reply reply = get(search("Network", "192.0.2.1"));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(Json::parse(reply.body).size(), 300u);
}

TEST_F(DiscoveryBed, RoutedSweepAndAddressList) {
  CVM_ENTER_NAMESPACE_BED();
  start();
  discoveryTiming().sweepListen = std::chrono::milliseconds(1000);
  add({"198.51.100.10", "02:00:00:00:01:10", "far-a"});
  add({"198.51.100.11", "02:00:00:00:01:11", "far-b"});
  ProbeKnobs noMac;
  noMac.endpointWithoutMac = true;
  add({"198.51.100.12", "02:00:00:00:01:12", "far-c", "1", noMac});
  // Scopes whose decoded bytes are not UTF-8: each such reply is one candidate, not a failed sweep.
  ProbeKnobs latin1, noText;
  latin1.name = "Cam%E9ra";
  noText.name = "Cam%FF";
  add({"198.51.100.13", "02:00:00:00:01:13", "far-d", "1", latin1});
  add({"198.51.100.14", "02:00:00:00:01:14", "far-e", "1", noText});
  add({"192.0.2.20", "02:00:00:00:02:20", "near"});

  struct Refused {
    const char* range;
    unsigned status;
    const char* body;
  } refused[] = {
      {"198.51.100.20,198.51.100.10", 400, R"({"error":"From IP must be less than To IP"})"},
      {"10.0.0.0,10.1.0.0", 400, R"({"error":"The range holds more than 65,536 addresses, the most one sweep probes"})"},
      {"::1,::2", 500, R"({"error":"An IPv6 range cannot be swept: only IPv4 addresses can be counted"})"},
  };
  for (const auto& r : refused) {
    Reply bad = get(search("VLAN", r.range));
    EXPECT_EQ(bad.status, r.status) << r.range;
    EXPECT_EQ(bad.body, r.body);
  }

  Reply reply = get(search("VLAN", "198.51.100.1,198.51.100.30"));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  Json found = Json::parse(reply.body);
  ASSERT_EQ(found.size(), 5u) << reply.body;
  EXPECT_EQ((*byAddress(found, "198.51.100.13"))["deviceName"], "Cam\xEF\xBF\xBDra");
  EXPECT_EQ((*byAddress(found, "198.51.100.14"))["deviceName"], "Cam\xEF\xBF\xBD");
  EXPECT_EQ((*byAddress(found, "198.51.100.10"))["mac"], "02:00:00:00:01:10");
  EXPECT_EQ((*byAddress(found, "198.51.100.10"))["interfaceIP"], "198.51.100.10");
  EXPECT_TRUE((*byAddress(found, "198.51.100.12"))["mac"].is_null());

  Reply list = get(search("Manual_Search", "198.51.100.10, 192.0.2.20,192.0.2.99"));
  ASSERT_EQ(list.status, 200u) << list.body;
  Json listed = Json::parse(list.body);
  ASSERT_EQ(listed.size(), 2u) << list.body;
  EXPECT_EQ(listed[0]["deviceName"], "far-a");
  EXPECT_EQ(listed[1]["mac"], "02:00:00:00:02:20");
  EXPECT_EQ(get(search("Manual_Search", " , ,")).body, R"({"error":"The provided IP list is empty."})");
}

TEST_F(DiscoveryBed, OneShotListKeepsOneEntryPerMac) {
  CVM_ENTER_NAMESPACE_BED();
  start();
  ProbeKnobs twice;
  twice.replies = 2;
  add({"192.0.2.30", "02:00:00:00:03:30", "twice", "1", twice});
  add({"192.0.2.31", "02:00:00:00:03:31", "fresh", "0"});
  ProbeKnobs bareHost;
  bareHost.xaddrHost = "192";
  add({"192.0.2.32", "02:00:00:00:03:32", "barehost", "1", bareHost});
  Reply empty = get("/api/cameras?username=admin&password=vorpy&is_back=0&iplist=");
  EXPECT_EQ(empty.body, R"({"status":true,"cameras":[]})");
  Reply reply = get("/api/cameras?username=admin&password=vorpy&is_back=0&iplist=192.0.2.1");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  Json cameras = Json::parse(reply.body)["cameras"];
  ASSERT_EQ(cameras.size(), 2u) << reply.body;
  for (const auto& c : cameras) {
    EXPECT_EQ(c["interfaceIP"], "192.0.2.1");
    EXPECT_EQ(c["camera_status"], c["hostName"] == "192.0.2.30" ? "Normal" : "UnConfigured") << c.dump();
  }
}

TEST_F(DiscoveryBed, NeighbourTableOfTheBridge) {
  CVM_ENTER_NAMESPACE_BED();
  start();
  const std::string body = R"({"ipRange":{"start":"192.0.2.50","end":"192.0.2.60"},"subnetMask":"255.255.255.0",
    "isDhcp":"0","username":"admin","password":"vorpy","useHttps":"1","portNumber":"443",
    "deviceList":[{"ipAddress":"192.0.2.77","mac":"02-00-00-00-07-77","interfaceName":"cvmbr0","interfaceIP":"192.0.2.1"}]})";
  auto post = [&](const char* path, const std::string& b) {
    Request r;
    r.method = "POST";
    r.setTarget(path);
    r.body = b;
    return dispatchOnLoop(loop, table, std::move(r));
  };
  EXPECT_EQ(post("/api/addMacInArpTable", body).body, R"({"status":true,"arp_list":"successfully added"})");
  EXPECT_EQ(post("/api/getArbDeviceList", body).body,
            R"({"status":true,"arp_list":[{"ip":"192.0.2.77","mac":"02-00-00-00-07-77","type":"static"}]})");
  EXPECT_EQ(post("/api/deleteIpAddressInArp", body).body, R"({"status":true,"arp_list":"successfully deleted"})");
  EXPECT_EQ(post("/api/deleteIpAddressInArp", body).body,
            R"({"status":false,"error":"ArpCommandException (Exit Code: 0): No ARP entry found for 192.0.2.77."})");
  EXPECT_EQ(post("/api/getArbDeviceList", "{").status, 500u);

  // Rows that no request may make or remove: off the subnet, this host's own address, the gateway of
  // the routed subnet, a MAC that is not unicast.
  auto device = [&](const std::string& ip, const std::string& mac) {
    std::string b = body;
    b.replace(b.find("192.0.2.77"), 10, ip);
    b.replace(b.find("02-00-00-00-07-77"), 17, mac);
    return b;
  };
  struct Refused {
    const char* path;
    const char* ip;
    const char* mac;
    const char* error;
  } refused[] = {
      {"/api/addMacInArpTable", "8.8.8.8", "02-00-00-00-07-77", "8.8.8.8 is not a host address on a subnet of cvmbr0"},
      {"/api/addMacInArpTable", "192.0.2.1", "02-00-00-00-07-77", "192.0.2.1 is an address of this host"},
      {"/api/addMacInArpTable", "192.0.2.254", "02-00-00-00-07-77", "192.0.2.254 is a gateway of cvmbr0"},
      {"/api/addMacInArpTable", "192.0.2.78", "01-00-5e-00-00-01", "01-00-5e-00-00-01 is not a unicast MAC address"},
      {"/api/deleteIpAddressInArp", "192.0.2.254", "02-00-00-00-07-77", "192.0.2.254 is a gateway of cvmbr0"},
      {"/api/deleteIpAddressInArp", "192.0.2.1", "02-00-00-00-07-77", "192.0.2.1 is an address of this host"},
  };
  for (const auto& r : refused) {
    Reply reply = post(r.path, device(r.ip, r.mac));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(Json::parse(reply.body), (Json{{"status", false}, {"error", std::string("Invalid parameter: ") + r.error}}))
        << reply.body;
  }
  auto rows = std::get<std::vector<NeighbourRow>>(readNeighbours("192.0.2.1", std::chrono::seconds(5)));
  for (const auto& row : rows) EXPECT_NE(row.type, "static") << row.ip;
}

}  // namespace
}  // namespace cvm::test

namespace cvm::test {
namespace {

// A WS-Discovery client of the world finds the fake camera in the bed.
TEST_F(DiscoveryBed, DebianOnvifUtilFindsTheFake) {
  if (!std::filesystem::exists("/usr/bin/onvif-util")) GTEST_SKIP() << "onvif-util (package onvif-tools) is not installed";
  CVM_ENTER_NAMESPACE_BED();
  start();
  CameraSpec spec{"192.0.2.40", "02:00:00:00:04:40", "world", "1", {}, false, true};
  add(spec);
  ProcessOptions options;
  options.timeLimit = std::chrono::seconds(30);
  auto r = runProcess({"onvif-util", "-a"}, options);
  EXPECT_NE(r.out.find("192.0.2.40"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(cameras[0]->discovery->probesReceived(), 1u);
}

}  // namespace
}  // namespace cvm::test

namespace cvm::test {
namespace {

TEST_F(DiscoveryBed, ReadsByAddressStatusAndInformation) {
  CVM_ENTER_NAMESPACE_BED();
  start();
  auto& cam = add({"192.0.2.50", "02:00:00:00:05:50", "door", "0"});
  cam.http->set("Network.Https.Enabled", "1");
  cam.http->set("Network.Https.Port", "443");
  cam.http->set("Network.Http.Port", "80");
  cam.http->setCanned("/php/jpeg.php", Reply::text(200, "rtsp=rtsp://192.0.2.50/x=more\n"));
  const std::string mac = "02:00:00:00:05:50";

  // The single camera: settings over HTTPS, identity over HTTPS; the login never went over plain HTTP.
  // Plain HTTP joins the race when HTTPS has not answered within its head start, which a loaded machine
  // can take for a sanitised TLS handshake: here the head start is long enough for any machine.
  setTimeLimitScale(10);
  Reply single = get("/api/manually-camera-details-single-camera?username=admin&password=vorpy&ipAddress=192.0.2.50");
  setTimeLimitScale(1);
  ASSERT_EQ(single.status, 200u) << single.body;
  Json c = Json::parse(single.body)["cameras"][0];
  EXPECT_EQ(c["name"], "door");
  EXPECT_EQ(c["interfaceIP"], "192.0.2.1");
  EXPECT_EQ(c["camera_status"], "Normal");  // the single-camera read has no configuration status
  for (const auto& r : cam.http->requests()) EXPECT_TRUE(r.https) << r.target;
  auto record = loop.onLoop(PreferenceHelper::getCameraAuthorization(mac));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->httpOrhttps, 1);
  EXPECT_EQ(record->httpsPort, 443);
  EXPECT_EQ(record->httpPort, 80);

  Reply listed = get("/api/manually-camera-details-ipAddressList?username=admin&password=vorpy&ipAddressList=%20%22192.0.2.50%22"
                     "&selectedProtocol=HTTP&httpPort=80");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(Json::parse(listed.body)["cameras"][0]["camera_status"], "UnConfigured");
  EXPECT_EQ(loop.onLoop(PreferenceHelper::getCameraAuthorization(mac))->httpOrhttps, 0);

  Reply refused = get("/api/camera-details/192.0.2.50?username=admin&password=wrong");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, R"({"status":false,"error":"401"})");
  Reply stored = get("/api/camera-detail/192.0.2.50?mac=" + mac);
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(Json::parse(stored.body)["cameras"][0]["hostName"], "192.0.2.50");

  EXPECT_EQ(get("/api/getConfigStatus/?ipaddress=192.0.2.50&mac=" + mac).body,
            R"({"status":true,"System.ConfigurationStatus":"0"})");
  Reply info = get("/api/cameraInfo?ipAddress=x&mac=" + mac);
  ASSERT_EQ(info.status, 200u) << info.body;
  EXPECT_EQ(Json::parse(info.body)["System.FriendlyName"], "door");
  // Without a record the handler fails before anything is sent: the server's plain-text 500.
  EXPECT_THROW(get("/api/cameraInfo?ipAddress=x&mac=02:00:00:00:05:99"), CustomError);

  Reply jpeg = get("/api/getrtspUrl?ipAddress=192.0.2.50");
  EXPECT_EQ(jpeg.body, R"({"success":true,"data":{"rtsp":"rtsp://192.0.2.50/x"}})");
  bool loginInUrl = false;
  for (const auto& r : cam.http->requests()) loginInUrl = loginInUrl || r.target.find('@') != std::string::npos;
  EXPECT_FALSE(loginInUrl);

  // A path names an IPv6 camera as a URL does, in brackets; brackets around anything else are no address.
  const std::string login = "?username=admin&password=vorpy";
  Reply bare = get("/api/camera-details/::1" + login);
  EXPECT_EQ(get("/api/camera-details/[::1]" + login).body, bare.body);
  EXPECT_EQ(get("/api/camera-detail/[::1]?mac=" + mac).status, 200u);
  EXPECT_THROW(get("/api/camera-details/[192.0.2.50]" + login), CustomError);

  // A stored record whose address is not an IP literal: its login goes nowhere.
  const std::string named = "02:00:00:00:05:51";
  auto namedRecord = std::make_shared<CameraAuthorization>("localhost", named, "vorpy", "admin", std::optional<int>(1),
                                                           std::optional<int>(), std::optional<int>(443));
  loop.onLoop(PreferenceHelper::saveCameraAuthorization(namedRecord));
  const std::size_t before = cam.http->requestCount();
  EXPECT_EQ(get("/api/getConfigStatus/?ipaddress=192.0.2.50&mac=" + named).body,
            R"({"status":false,"error":"Error: Invalid parameter"})");
  EXPECT_THROW(get("/api/cameraInfo?ipAddress=x&mac=" + named), CustomError);
  EXPECT_THROW(get("/api/camera-detail/192.0.2.50?mac=" + named), CustomError);
  EXPECT_EQ(cam.http->requestCount(), before);
}

}  // namespace
}  // namespace cvm::test

namespace cvm::test {
namespace {

TEST_F(DiscoveryBed, ArpFixUpFollowsOnlyWhatTheCameraReported) {
  CVM_ENTER_NAMESPACE_BED();
  start();
  add({"192.0.2.60", "02:00:00:00:06:60", "moved"});
  // A neighbour whose replies claim the first camera's address for its own MAC.
  ProbeKnobs forger;
  forger.xaddrHost = "192.0.2.60";
  add({"192.0.2.62", "02:00:00:00:06:62", "forger", "1", forger});
  ASSERT_TRUE(std::holds_alternative<std::monostate>(
      addPermanentNeighbour("cvmbr0", "192.0.2.99", "02:00:00:00:06:60", std::chrono::seconds(5))));
  Json all = Json::parse(get(search("Network", "192.0.2.1")).body);
  ASSERT_EQ(all.size(), 2u);
  Json candidates = Json::array();
  Json forgedPair;
  for (const auto& c : all) {
    if (c["mac"] == "02:00:00:00:06:60") candidates.push_back(c);
    else forgedPair = c;
  }
  ASSERT_EQ(candidates.size(), 1u);
  // The camera's own traffic may have left a dynamic row for it; the fix-up adds the static one only
  // when the table has none, so start from a table without it.
  deleteNeighbour("cvmbr0", "192.0.2.60", std::chrono::seconds(5));
  loop.onLoop([]() -> Task<void> {
    DeviceDiscovery::arpMapList().clear();
    co_return;
  }());
  ASSERT_EQ(Json::parse(get(identification(candidates[0])).body)["camera_status"], "Normal");
  auto rows = std::get<std::vector<NeighbourRow>>(readNeighbours("192.0.2.1", std::chrono::seconds(5)));
  EXPECT_NE(std::find(rows.begin(), rows.end(), NeighbourRow{"192.0.2.60", "02-00-00-00-06-60", "static"}), rows.end());
  for (const auto& r : rows) EXPECT_NE(r.ip, "192.0.2.99");

  // A MAC that no camera reported at that address gets no static row.
  Json forged = candidates[0];
  forged["ipAddress"] = "192.0.2.61";
  forged["mac"] = "02:00:00:00:06:61";
  get(identification(forged));
  rows = std::get<std::vector<NeighbourRow>>(readNeighbours("192.0.2.1", std::chrono::seconds(5)));
  for (const auto& r : rows) EXPECT_NE(r.mac, "02-00-00-00-06-61");

  // A pair that a probe reply reported, but the link does not confirm: the ARP probe of 192.0.2.60
  // is answered by the first camera, so the forged MAC gets no row there.
  ASSERT_EQ(forgedPair["ipAddress"], "192.0.2.60");
  get(identification(forgedPair));
  rows = std::get<std::vector<NeighbourRow>>(readNeighbours("192.0.2.1", std::chrono::seconds(5)));
  for (const auto& r : rows)
    if (r.ip == "192.0.2.60") {
      EXPECT_EQ(r.mac, "02-00-00-00-06-60");
    }

  // A read by address reports nothing about the address in the request.
  EXPECT_EQ(get("/api/camera-detail/192.0.2.63?mac=02:00:00:00:06:60").status, 200u);
  const bool noted = loop.onLoop([]() -> Task<bool> {
    co_return DeviceDiscovery::reportedByCamera("192.0.2.63", "02:00:00:00:06:60");
  }());
  EXPECT_FALSE(noted);
}

}  // namespace
}  // namespace cvm::test

namespace cvm::test {
namespace {

// A camera whose configuration-status reply carries a line "status=...": the pair is passed on, but
// only our own boolean decides whether the read succeeded.
TEST_F(DiscoveryBed, CameraLineNamedStatusDoesNotBreakIdentification) {
  CVM_ENTER_NAMESPACE_BED();
  start();
  auto& cam = add({"192.0.2.33", "02:00:00:00:03:33", "talkative", "1", {}});
  Fault body;
  body.status = 200;
  body.body = "Network.MacAddress=02:00:00:00:03:33\nSystem.FriendlyName=talkative\nSystem.ProductCode=PC\n"
              "System.ModelName=M\nSystem.Version.Firmware=1.2.3\nSystem.ConfigurationStatus=1\nstatus=ready\n";
  body.contentType = "text/plain";
  cam.http->setFault("/kAPI/element.cgi", body);

  Json candidates = Json::parse(get(search("Network", "192.0.2.1")).body);
  ASSERT_EQ(candidates.size(), 1u);
  Reply identified = get(identification(candidates[0]));
  ASSERT_EQ(identified.status, 200u);
  EXPECT_EQ(Json::parse(identified.body)["camera_status"], "Normal") << identified.body;

  Reply listed = get("/api/cameras?username=admin&password=vorpy&is_back=0&iplist=192.0.2.1");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  Json cameras = Json::parse(listed.body)["cameras"];
  ASSERT_EQ(cameras.size(), 1u) << listed.body;
  EXPECT_EQ(cameras[0]["camera_status"], "UnConfigured");  // a status read that failed, as the list counts it
}

}  // namespace
}  // namespace cvm::test
