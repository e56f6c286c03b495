// The body of the ARP routes and its limits: devices grouped by interface in linear time, and a
// list or body beyond what a conflict holds refused before anything runs.
#include <gtest/gtest.h>

#include "discovery/resolve_conflict.hpp"
#include "support/loop_thread.hpp"

namespace cvm::test {
namespace {

// Checks that conflict requests with many devices are grouped quickly and that those past the
// limits are refused. One helper spells out a number as an address: the low 24 bits become the
// last three octets of 10.x.y.z, so indexes below 16,777,216 give different addresses. The body
// builder uses it to put each device on an interface of its own, and the tests feed the results to
// the grouping, the payload reader and the routes.
std::string dotted(std::size_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

TEST(ArpDevices, GroupedByInterfaceInOrderOfFirstAppearance) {
  std::vector<ARPDevice> devices;
  for (const char* key : {"192.0.2.1", "198.51.100.1", "192.0.2.1"}) devices.push_back({"192.0.2.9", "", "br0", key});
  auto groups = ResolveConflict::getGroupedDeviceList(devices);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "192.0.2.1");
  EXPECT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(groups[1].first, "198.51.100.1");

  // 200,000 distinct interfaces: a search through the groups per device would take minutes.
  devices.clear();
  for (std::size_t i = 0; i < 200000; ++i) devices.push_back({"192.0.2.9", "", "br0", dotted(i)});
  groups = ResolveConflict::getGroupedDeviceList(devices);
  ASSERT_EQ(groups.size(), devices.size());
  // 199,999 is 3 * 65536 + 13 * 256 + 63, so the last group's key is 10.3.13.63.
  EXPECT_EQ(groups.back().first, dotted(199999));
}

std::string body(std::size_t devices) {
  std::string list;
  for (std::size_t i = 0; i < devices; ++i)
    list += std::string(i ? "," : "") + R"({"ipAddress":"192.0.2.77","mac":"02-00-00-00-07-77","interfaceName":"br0","interfaceIP":")" +
            dotted(i) + "\"}";
  return R"({"ipRange":{"start":"192.0.2.50","end":"192.0.2.60"},"subnetMask":"255.255.255.0","isDhcp":"0",)"
         R"("username":"admin","password":"vorpy","useHttps":"1","portNumber":"443","deviceList":[)" + list + "]}";
}

TEST(ArpRoutes, DeviceListAndBodyAreBounded) {
  EXPECT_EQ(ArpRequestPayload::fromJson(Json::parse(body(kMaxArpDevices))).deviceList.size(), kMaxArpDevices);
  EXPECT_THROW(ArpRequestPayload::fromJson(Json::parse(body(kMaxArpDevices + 1))), std::invalid_argument);

  LoopThread loop;
  // At about 100 bytes a device, 1001 devices stay far below the byte limit, so the count is what
  // refuses the first body. The third opens and closes 101 brackets, which is balanced JSON that
  // only its depth rules out.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {body(kMaxArpDevices + 1), "An internal server error occurred: deviceList holds more than 1000 devices"},
      {std::string(kMaxArpBodyBytes + 1, ' '), "Invalid request payload: the body is larger than 1048576 bytes"},
      {"[" + std::string(100, '[') + std::string(101, ']'), "Invalid request payload: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    for (auto action : {ArpRouteAction::add, ArpRouteAction::remove, ArpRouteAction::read}) {
      Reply r = loop.onLoop(arpRoute(action, c.body));
      EXPECT_EQ(r.status, 500u);
      EXPECT_EQ(Json::parse(r.body), (Json{{"status", false}, {"error", c.error}})) << r.body;
    }
  }
}

}  // namespace
}  // namespace cvm::test
