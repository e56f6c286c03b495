// IP-conflict resolution against a fake host: a neighbour table that the resolution steers, a link
// whose ARP probes answer from the cameras' current addresses, and cameras that move when the
// request reaches them. Asserts on the order of what the resolution did, the notices and the reply.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>

#include "core/camera/camera_models.hpp"
#include "discovery/device_discovery.hpp"
#include "discovery/resolve_conflict.hpp"
#include "support/loop_thread.hpp"
#include "support/test_helpers.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;

// Runs the conflict resolution against an in-memory host, so the outcome depends on a small
// neighbour table and a list of cameras. The resolution reads and changes the table, probes
// addresses and sends address changes through the fake, which logs these steps and moves a camera
// only when the table leads to it. Waits are logged instead of slept, so a test can compare the
// order of steps as well as the notices and the decoded reply. Two tests at the end check the
// choice of a free address and the range check on their own.
constexpr const char* kA = "02-00-00-00-00-0a";
constexpr const char* kB = "02-00-00-00-00-0b";
constexpr const char* kX = "192.0.2.50";  // the address both cameras answer on

// The address is live state: an accepted change overwrites it, and later probes and changes look
// it up again. Several cameras may hold the same one, which is the conflict under test.
struct FakeCameraOnLink {
  std::string mac, ip;
  StatusModel refusal;  // status false: the camera refuses every change with this data
  bool staysPut = false;  // accepts the change but keeps its address
};

// Stands in for the host's network. The table and the cameras are kept apart on purpose: moving a
// camera leaves its old row in the table, so the resolution has to notice a stale row and steer
// it, as it would on a real host.
class FakeHost : public ConflictNetwork {
 public:
  std::vector<ArpEntry> table;  // the host's neighbour table of the one interface 192.0.2.1
  std::vector<FakeCameraOnLink> cameras;
  // One line per table access, probe, change and wait, in the order they happen. The fixture's
  // sleep function writes here too.
  std::vector<std::string> log;
  std::vector<Json> notices;
  std::vector<std::string> probedOn;  // the interface of every probe
  bool tableUnreadable = false;
  bool interfacesUnlisted = false;
  std::chrono::milliseconds changeTakes{0};  // a camera's address change stays in flight this long

  Task<ArpResult<std::vector<ArpEntry>>> readTable(std::string interfaceIp) override {
    log.push_back("read " + interfaceIp);
    // Logged before this check, so a failed read still shows up in the order of steps.
    if (tableUnreadable) co_return ArpCommandException{"no table", 1};
    co_return table;
  }
  Task<void> addEntry(std::string name, std::string ip, std::string mac) override {
    log.push_back("add " + name + " " + ip + " " + mac);
    // Rows for the address are dropped before the new one is added, so a lookup by address finds
    // the steered camera and not an older row.
    std::erase_if(table, [&](const ArpEntry& e) { return e.ip == ip; });
    // The MAC is converted to the table's spelling, because a change compares it with the camera's
    // MAC as plain text.
    table.push_back({ip, ResolveConflict::convertMacFormat(mac), "static"});
    co_return;
  }
  Task<void> deleteEntry(std::string name, std::string ip) override {
    log.push_back("delete " + name + " " + ip);
    std::erase_if(table, [&](const ArpEntry& e) { return e.ip == ip; });
    co_return;
  }
  // The first camera in the list that holds the address answers, even when two share it. The
  // timing is ignored, and the interface goes into its own list, so the log line carries just the
  // address.
  Task<Result<std::optional<std::string>>> probe(std::string name, std::string ip, ArpProbeTiming) override {
    log.push_back("probe " + ip);
    probedOn.push_back(name);
    for (const auto& c : cameras)
      if (c.ip == ip) co_return std::optional<std::string>(c.mac);
    co_return std::optional<std::string>();
  }
  // The request goes where the table points the current address.
  Task<StatusModel> changeAddress(AddressChange change) override {
    // The wait comes before the lookup in the table, so a second resolution can run while this
    // change is pending. With zero the change completes without giving way.
    if (changeTakes.count()) {
      asio::steady_timer inFlight(co_await asio::this_coro::executor, changeTakes);
      co_await inFlight.async_wait(asio::use_awaitable);
    }
    auto row = std::find_if(table.begin(), table.end(), [&](const ArpEntry& e) { return e.ip == change.currentAddress; });
    // Both must match: the table has to name this camera's MAC and the camera must still hold the
    // address. With two cameras on one address, the table row alone decides which of them gets the
    // request; without a matching row the change reaches nobody.
    auto camera = std::find_if(cameras.begin(), cameras.end(), [&](const FakeCameraOnLink& c) {
      return row != table.end() && c.mac == row->mac && c.ip == change.currentAddress;
    });
    // Written before the camera moves, so refused and undelivered changes are logged as well.
    log.push_back("change " + change.currentAddress + " -> " + change.newAddress.value_or("(none)") + " at " +
                  (camera == cameras.end() ? "nobody" : camera->mac));
    StatusModel outcome;
    if (camera == cameras.end()) {
      outcome.data = "Something went wrong failed";
    } else if (!camera->refusal.data) {
      outcome.status = true;
      outcome.data = "Resolved IP";
      // A DHCP change carries no new address, so the camera is accepted but stays where it is.
      if (!camera->staysPut && change.newAddress) camera->ip = *change.newAddress;
    } else {
      outcome = camera->refusal;
    }
    co_return outcome;
  }
  void notify(const Json& notice) override { notices.push_back(notice); }
  Task<Result<std::vector<LocalAddress>>> localAddresses() override {
    // The listing fails as a value, not as an exception, and its text is expected to reach the
    // camera's notice word for word.
    if (interfacesUnlisted) co_return Result<std::vector<LocalAddress>>::failure("Cannot list the host's interfaces: busy");
    co_return std::vector<LocalAddress>{{"cvmbr0", 3, "192.0.2.1", 24}};
  }
};

Json device(const std::string& mac, const std::string& ip = kX, const std::string& interfaceIp = "192.0.2.1",
            const std::string& interfaceName = "cvmbr0") {
  return Json{{"ipAddress", ip}, {"mac", mac}, {"interfaceName", interfaceName}, {"interfaceIP", interfaceIp}};
}

// The DHCP choice, the HTTPS choice and the port travel as strings, as the requests in these tests
// send them. The range is not checked here, so a test can pass nonsense on purpose.
std::string rangeBody(Json devices, const std::string& start = "192.0.2.100", const std::string& end = "192.0.2.110",
                 const std::string& dhcp = "0") {
  return dumpJson(Json{{"ipRange", {{"start", start}, {"end", end}}},
                       {"subnetMask", "255.255.255.0"},
                       {"isDhcp", dhcp},
                       {"username", "admin"},
                       {"password", "vorpy"},
                       {"useHttps", "0"},
                       {"portNumber", "80"},
                       {"deviceList", std::move(devices)}});
}

class ConflictResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    console::setQuiet(true);
    // Waits return at once and leave a line in whole seconds: 4000 ms becomes "wait 4 s", and
    // anything under a second would read "wait 0 s".
    setSleepFunction([this](std::chrono::milliseconds d) -> Task<void> {
      host.log.push_back("wait " + std::to_string(d.count() / 1000) + " s");
      co_return;
    });
  }
  void TearDown() override {
    // The sleep function points at this fixture, so it must be removed before the fixture goes, or
    // a later wait would use a dead object.
    setSleepFunction({});
    console::setQuiet(false);
  }

  // The reply's JSON; "data" decoded once more when it holds the interfaces' results.
  Json resolve(const std::string& text) {
    Reply reply = loop.onLoop(ResolveConflict::resolveIPConflict(text, host));
    // Failures are reported inside the body, so the HTTP status is 200 for refused requests too.
    EXPECT_EQ(reply.status, 200u);
    Json j = Json::parse(reply.body);
    // On success "data" is a string that itself holds JSON; on failure it is plain text and must
    // not be parsed.
    if (j["status"] == true) j["data"] = Json::parse(j["data"].get<std::string>());
    return j;
  }
  Json devices(const Json& reply, const std::string& interfaceIp = "192.0.2.1") {
    return reply["data"][interfaceIp]["deviceList"];
  }

  LoopThread loop;
  FakeHost host;
};

TEST_F(ConflictResolution, TwoCamerasOnOneAddressAreSteeredAndMovedInTurn) {
  host.cameras = {{kA, kX}, {kB, kX}};
  host.table = {{kX, kA, "dynamic"}, {"192.0.2.100", "02-00-00-00-00-99", "dynamic"}};
  Json reply = resolve(rangeBody({device(kA), device(kB)}));

  // A pass picks and probes a target, steers the table if needed, sends the change, waits, probes
  // the target again to see the camera there, and rereads the table. The second pass goes on to
  // .102 because .101 has been handed out.
  const std::vector<std::string> expected{
      "read 192.0.2.1",
      // Pass 1: the table points X at A, so A moves first, to the first free address.
      "probe 192.0.2.101", "change 192.0.2.50 -> 192.0.2.101 at 02-00-00-00-00-0a", "wait 4 s",
      "probe 192.0.2.101", "read 192.0.2.1",
      // Pass 2: A is done but still listed under X: X is pointed at B, and B moves.
      "probe 192.0.2.102", "delete cvmbr0 192.0.2.50", "wait 4 s", "add cvmbr0 192.0.2.50 02-00-00-00-00-0b",
      "change 192.0.2.50 -> 192.0.2.102 at 02-00-00-00-00-0b", "wait 4 s", "probe 192.0.2.102", "read 192.0.2.1",
      // The static entry that steered the pass goes when the pass ends.
      "delete cvmbr0 192.0.2.50"};
  EXPECT_EQ(host.log, expected);
  EXPECT_TRUE(std::none_of(host.table.begin(), host.table.end(), [](const ArpEntry& e) { return e.type == "static"; }));

  EXPECT_EQ(reply["status"], true);
  EXPECT_EQ(reply["data"]["192.0.2.1"]["status"], true);
  EXPECT_EQ(reply["data"]["192.0.2.1"]["message"], "successfully updated");
  const Json list = devices(reply);
  ASSERT_EQ(list.size(), 2u);
  // The whole object is compared, so an added or missing field in the reply fails here.
  EXPECT_EQ(list[0], Json({{"ipAddress", kX}, {"mac", kA}, {"interfaceName", "cvmbr0"}, {"interfaceIP", "192.0.2.1"},
                           {"successFlag", true}, {"resolvedConflict", true}, {"newIpAddress", "192.0.2.101"}}));
  EXPECT_EQ(list[1]["newIpAddress"], "192.0.2.102");
  EXPECT_EQ(list[1]["ipAddress"], kX) << "the address the camera had when the request came";
  EXPECT_EQ(host.notices,
            (std::vector<Json>{{{"type", "resolveConflict"}, {"mac", kA}, {"status", true}, {"newIpAddress", "192.0.2.101"}},
                               {{"type", "resolveConflict"}, {"mac", kB}, {"status", true}, {"newIpAddress", "192.0.2.102"}}}));
}

TEST_F(ConflictResolution, TablePointingElsewhereIsSteeredToTheFirstUnprocessedCamera) {
  host.cameras = {{kA, kX}, {kB, kX}};
  // The row names a MAC that is not in the request, so neither camera would be reached without
  // steering. The old row is deleted and A, the first in the request, takes its place before the
  // change goes out.
  host.table = {{kX, "02-00-00-00-00-cc", "dynamic"}};
  resolve(rangeBody({device(kA), device(kB)}));
  // Five lines cover the first pass up to its change; the end of the log is left to the test
  // above.
  const std::vector<std::string> firstPass(host.log.begin(), host.log.begin() + 5);
  EXPECT_EQ(firstPass, (std::vector<std::string>{"read 192.0.2.1", "probe 192.0.2.100", "delete cvmbr0 192.0.2.50",
                                                 "add cvmbr0 192.0.2.50 02-00-00-00-00-0a",
                                                 "change 192.0.2.50 -> 192.0.2.100 at 02-00-00-00-00-0a"}));
  EXPECT_EQ(host.cameras[0].ip, "192.0.2.100");
  // B gets the second address because the first went to A, although both started from the same
  // one.
  EXPECT_EQ(host.cameras[1].ip, "192.0.2.101");
}

TEST_F(ConflictResolution, ProbedAddressesInUseAreSkipped) {
  // The table check alone would accept .100; only the probe reveals its holder, so the search must
  // move on to .101.
  host.cameras = {{kA, kX}, {"02-00-00-00-00-dd", "192.0.2.100"}};  // .100 answers but is not in the table
  host.table = {{kX, kA, "dynamic"}};
  Json reply = resolve(rangeBody({device(kA)}));
  EXPECT_EQ(devices(reply)[0]["newIpAddress"], "192.0.2.101");
}

TEST_F(ConflictResolution, EachCameraFailsOnItsOwnAndTheOthersGoOn) {
  // "range" is the last address of the range, which starts at 192.0.2.100. "bMoves" is false where
  // the obstacle hits both cameras: a range with its one address taken, a range that leaves the
  // subnet, or interfaces that cannot be listed.
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> arrange;
    std::string range = "192.0.2.100";
    const char* data;  // the failing camera A's notice
    bool bMoves = true;
  } cases[] = {
      {"login refused", [](FakeHost& h) { h.cameras[0].refusal = {false, "Invalid credential", std::nullopt}; }, "192.0.2.110",
       "Invalid credential"},
      {"no free address", [](FakeHost& h) { h.table.push_back({"192.0.2.100", "02-00-00-00-00-99", "dynamic"}); },
       "192.0.2.100", "No free address in the range 192.0.2.100 - 192.0.2.100", false},
      {"camera never comes back", [](FakeHost& h) { h.cameras[0].staysPut = true; }, "192.0.2.110",
       "The camera did not answer at 192.0.2.100 after the change"},
      {"range outside the subnet", [](FakeHost&) {}, "192.0.3.9",
       "Invalid IP range: 192.0.2.100 - 192.0.3.9 is not a range of host addresses on the subnet of cvmbr0", false},
      {"interfaces cannot be listed", [](FakeHost& h) { h.interfacesUnlisted = true; }, "192.0.2.110",
       "Cannot list the host's interfaces: busy", false},
  };
  for (const auto& c : cases) {
    // A fresh host per case, since faults, the log, the notices and moved cameras would otherwise
    // carry over.
    host = FakeHost{};
    // B has an address of its own here, so it needs no steering and its result depends on A's
    // failure only if the two are wrongly tied together.
    host.cameras = {{kA, kX}, {kB, "192.0.2.60"}};
    host.table = {{kX, kA, "dynamic"}, {"192.0.2.60", kB, "dynamic"}};
    c.arrange(host);
    Json reply = resolve(rangeBody({device(kA), device(kB, "192.0.2.60")}, "192.0.2.100", c.range));
    ASSERT_EQ(reply["status"], true) << c.name << reply.dump();
    const Json list = devices(reply);
    // successFlag says that the device was dealt with, resolvedConflict whether its address change
    // worked. A failed camera therefore has true and false.
    EXPECT_EQ(list[0]["successFlag"], true) << c.name;
    EXPECT_EQ(list[0]["resolvedConflict"], false) << c.name;
    // Stops the test before the lines below index into an empty list.
    ASSERT_FALSE(host.notices.empty()) << c.name;
    EXPECT_EQ(host.notices[0]["status"], false) << c.name;
    EXPECT_EQ(host.notices[0]["data"], c.data) << c.name;
    EXPECT_EQ(list[1]["successFlag"], true) << c.name;
    EXPECT_EQ(list[1]["resolvedConflict"], c.bMoves) << c.name;
    // Nobody is ever told to take an empty address.
    for (const auto& line : host.log) EXPECT_EQ(line.find("-> (none)"), std::string::npos) << c.name << ": " << line;
  }
}

TEST_F(ConflictResolution, UnusableDevicesFailBeforeAnythingIsSent) {
  host.cameras = {{kB, "192.0.2.60"}};
  host.table = {{"192.0.2.60", kB, "dynamic"}};
  // The first two devices fail on their MAC and their address, and their notices come first and in
  // request order. The third is usable and must still be moved.
  Json reply = resolve(rangeBody({device("zz-00"), device(kA, "192.0.2.999"), device(kB, "192.0.2.60")}));
  EXPECT_EQ(host.notices[0]["data"], "Invalid MAC address: zz-00");
  EXPECT_EQ(host.notices[1]["data"], "Invalid IP address: 192.0.2.999");
  EXPECT_EQ(devices(reply)[2]["resolvedConflict"], true);
  for (const auto& line : host.log) EXPECT_EQ(line.find("zz-00"), std::string::npos) << line;

  // A group of nothing but unusable devices is answered device by device, not as a failed request.
  host = FakeHost{};
  reply = resolve(rangeBody({device("zz-01")}));
  EXPECT_EQ(reply["status"], true) << reply.dump();
  EXPECT_EQ(devices(reply)[0]["successFlag"], true);
  // The table is read once, and nothing else is done for a group without usable devices.
  EXPECT_EQ(host.log, std::vector<std::string>{"read 192.0.2.1"});

  // A DHCP choice other than "0" or "1" fails every camera before anything is sent to one.
  for (const char* dhcp : {"2", "", "yes"}) {
    host = FakeHost{};
    host.cameras = {{kA, kX}};
    host.table = {{kX, kA, "dynamic"}};
    // The range is valid and the camera would accept, so the DHCP choice is the one thing that can
    // fail here. The empty string must not pass for "0".
    reply = resolve(rangeBody({device(kA)}, "192.0.2.100", "192.0.2.110", dhcp));
    EXPECT_EQ(devices(reply)[0]["resolvedConflict"], false) << dhcp;
    ASSERT_EQ(host.notices.size(), 1u) << dhcp;
    EXPECT_EQ(host.notices[0]["data"], "Invalid parameter") << dhcp;
    EXPECT_EQ(host.log, std::vector<std::string>{"read 192.0.2.1"}) << dhcp;
  }
}

// The interface is the one that holds "interfaceIP": probes go there, and a device that names another
// interface is refused.
TEST_F(ConflictResolution, TheInterfaceIsTheOneThatHoldsTheInterfaceAddress) {
  host.cameras = {{kA, kX}, {kB, "192.0.2.60"}};
  host.table = {{kX, kA, "dynamic"}, {"192.0.2.60", kB, "dynamic"}};
  // A's "interfaceIP" is right but its name is not, so the name is checked against the host's list
  // and not just carried along. B is in the same group and must go on.
  Json reply = resolve(rangeBody({device(kA, kX, "192.0.2.1", "wlan7"), device(kB, "192.0.2.60")}));
  const Json list = devices(reply);
  EXPECT_EQ(list[0]["resolvedConflict"], false);
  EXPECT_EQ(host.notices[0]["data"], "Invalid interface: wlan7 does not hold 192.0.2.1");
  EXPECT_EQ(list[1]["resolvedConflict"], true);
  // Without a probe the loop below would check nothing and pass.
  ASSERT_FALSE(host.probedOn.empty());
  for (const auto& name : host.probedOn) EXPECT_EQ(name, "cvmbr0");
  for (const auto& line : host.log) EXPECT_EQ(line.find("wlan7"), std::string::npos) << line;
  EXPECT_EQ(host.cameras[0].ip, kX);
}

// Two resolutions at once (a double click): the second refuses the camera the first is resolving,
// and an interface serves one resolution at a time.
TEST_F(ConflictResolution, OneResolutionAtATimePerInterface) {
  host.cameras = {{kA, kX}, {kB, "192.0.2.60"}};
  host.table = {{kX, kA, "dynamic"}, {"192.0.2.60", kB, "dynamic"}};
  // The change stays pending for 50 ms, long enough for the second request to arrive while the
  // first is being resolved.
  host.changeTakes = 50ms;
  auto both = [](FakeHost& h, std::string first, std::string second) -> Task<std::pair<Reply, Reply>> {
    using namespace asio::experimental::awaitable_operators;
    // Neither call starts here: an awaitable runs when it is awaited. Joined with && they run side
    // by side on the one loop, and the result is both replies in the order of the requests.
    auto one = ResolveConflict::resolveIPConflict(std::move(first), h);
    auto two = ResolveConflict::resolveIPConflict(std::move(second), h);
    auto together = std::move(one) && std::move(two);
    auto [a, b] = co_await std::move(together);
    co_return std::pair<Reply, Reply>(std::move(a), std::move(b));
  };
  auto decoded = [](const Reply& r) {
    Json j = Json::parse(r.body);
    return Json::parse(j["data"].get<std::string>())["192.0.2.1"]["deviceList"];
  };

  const std::string same = rangeBody({device(kA)});
  auto [first, second] = loop.onLoop(both(host, same, same));
  EXPECT_EQ(decoded(first)[0]["resolvedConflict"], true);
  EXPECT_EQ(decoded(second)[0]["successFlag"], true);
  // The second request is answered as dealt with but not resolved, and the single change in the
  // log shows that the camera was not asked twice.
  EXPECT_EQ(decoded(second)[0]["resolvedConflict"], false);
  EXPECT_EQ(std::count_if(host.log.begin(), host.log.end(), [](const std::string& l) { return l.starts_with("change"); }), 1);
  ASSERT_EQ(host.notices.size(), 2u);
  // The refusal is the first notice because it needs no wait, while the first resolution still has
  // its change in flight.
  EXPECT_EQ(host.notices[0], Json({{"type", "resolveConflict"}, {"mac", kA}, {"status", false},
                                   {"data", "The address conflict of this camera is already being resolved"}}));

  // Two cameras of one interface in two requests: the second starts on the table only after the
  // first has finished with it.
  host.log.clear();
  // Cameras and table are set back because the first half moved A to a new address and may have
  // left other rows behind.
  host.cameras = {{kA, kX}, {kB, "192.0.2.60"}};
  host.table = {{kX, kA, "dynamic"}, {"192.0.2.60", kB, "dynamic"}};
  auto [a, b] = loop.onLoop(both(host, rangeBody({device(kA)}), rangeBody({device(kB, "192.0.2.60")})));
  EXPECT_EQ(decoded(a)[0]["resolvedConflict"], true);
  EXPECT_EQ(decoded(b)[0]["resolvedConflict"], true);
  const auto firstChange = std::find_if(host.log.begin(), host.log.end(), [](const std::string& l) { return l.starts_with("change"); });
  // Had both resolutions worked on the table at once, the second read would appear before the
  // first change, which takes 50 ms. One read up to that point means that the second was waiting.
  EXPECT_EQ(std::count(host.log.begin(), firstChange, "read 192.0.2.1"), 1) << ::testing::PrintToString(host.log);
}

TEST_F(ConflictResolution, DhcpNeedsNoAddressAndNoProbe) {
  host.cameras = {{kA, kX}};
  host.table = {{kX, kA, "dynamic"}};
  // The range is no address at all, which must not matter when DHCP assigns one.
  Json reply = resolve(rangeBody({device(kA)}, "not", "a range", "1"));
  // There is no target to probe before the change or to look for after it, so the accepted request
  // counts as resolved after the wait.
  EXPECT_EQ(host.log, (std::vector<std::string>{"read 192.0.2.1", "change 192.0.2.50 -> (none) at 02-00-00-00-00-0a",
                                                "wait 4 s", "read 192.0.2.1"}));
  EXPECT_EQ(devices(reply)[0]["resolvedConflict"], true);
  // The new address is unknown, so the field is left out and not sent empty.
  EXPECT_FALSE(devices(reply)[0].contains("newIpAddress"));
}

TEST_F(ConflictResolution, RequestLevelOutcomes) {
  auto failure = [](const std::string& data) { return Json{{"status", false}, {"data", data}, {"error", nullptr}}; };
  EXPECT_EQ(resolve(rangeBody(Json::array())),
            failure("An internal server error occurred: Exception: No device groups found to process."));
  // Text that is not JSON and JSON of the wrong shape get different prefixes: the first fails in
  // parsing, the second when the fields are read.
  EXPECT_TRUE(resolve("{nope")["data"].get<std::string>().starts_with("Invalid request payload: "));
  EXPECT_TRUE(resolve(R"({"ipRange": 5})")["data"].get<std::string>().starts_with("An internal server error occurred: "));
  Json processed = device(kA);
  // A device that arrives already marked as dealt with is skipped, so a list of only such devices
  // is an error, unlike a list of unusable ones.
  processed["successFlag"] = true;
  EXPECT_EQ(resolve(rangeBody({processed})), failure("An internal server error occurred: Exception: No device left to process."));

  // Two interfaces: two keys, in order of first appearance; an unreadable table leaves its devices as they came.
  host = FakeHost{};
  host.tableUnreadable = true;
  Json reply = resolve(rangeBody({device(kA, kX, "192.0.2.1"), device(kB, kX, "198.51.100.1"), device(kX, kX, "192.0.2.1")}));
  ASSERT_EQ(reply["status"], true);
  EXPECT_EQ(keysOf(reply["data"]), (std::vector<std::string>{"192.0.2.1", "198.51.100.1"}));
  // The request as a whole succeeds while the interface reports its own failure, so one unreadable
  // table does not hide the results of other interfaces.
  EXPECT_EQ(reply["data"]["192.0.2.1"]["status"], false);
  EXPECT_EQ(reply["data"]["192.0.2.1"]["message"], "updated arp list failed");
  EXPECT_EQ(reply["data"]["192.0.2.1"]["deviceList"].size(), 2u);
  // The device was not dealt with, so it can be told apart from one whose change failed.
  EXPECT_EQ(reply["data"]["192.0.2.1"]["deviceList"][0]["successFlag"], false);
}

TEST(FirstAvailableAddress, CountsThroughTheRangeSkippingTakenAddresses) {
  // The one row sits on an octet boundary, so the cases cross it and skip it in the same step.
  const std::vector<ArpEntry> table{{"10.0.0.255", "02-00-00-00-00-01", "dynamic"}};
  struct Case {
    const char* start;
    const char* end;
    std::vector<std::string> handedOut;
    std::optional<std::string> first;
  } cases[] = {
      {"10.0.0.254", "10.0.1.1", {}, "10.0.0.254"},
      {"10.0.0.254", "10.0.1.1", {"10.0.0.254"}, "10.0.1.0"},  // .255 is in the table
      {"10.0.0.254", "10.0.1.1", {"10.0.0.254", "10.0.1.0"}, "10.0.1.1"},
      {"10.0.0.254", "10.0.1.1", {"10.0.0.254", "10.0.1.0", "10.0.1.1"}, std::nullopt},
      {"10.0.0.255", "10.0.0.255", {}, std::nullopt},
      {"10.0.0.9", "10.0.0.8", {}, std::nullopt},
      {"10.0.0", "10.0.0.1", {}, "0.10.0.0"},  // three pieces fold to (10 * 256 + 0) * 256 + 0
      {"ten.0.0.1", "10.0.0.9", {}, std::nullopt},
      {"10.0.0.1", "", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveConflict::getFirstAvailableIP(table, c.handedOut, {c.start, c.end}), c.first)
        << c.start << " - " << c.end;
}

// The range check is stricter than the search for a free address, which still takes "10.0.0" as a
// number. It returns a problem or nothing, so a fine range is one without a problem.
TEST(AddressRange, MustBeHostAddressesOfTheInterfacesSubnet) {
  const std::vector<LocalAddress> local{{"cvmbr0", 3, "192.0.2.1", 24}, {"big0", 4, "10.0.0.1", 8}};
  struct Case {
    const char* start;
    const char* end;
    const char* interfaceIp;
    bool fine;
  } cases[] = {
      {"192.0.2.100", "192.0.2.110", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.254", "192.0.2.1", true},
      {"192.0.2.0", "192.0.2.10", "192.0.2.1", false},     // the network address
      {"192.0.2.10", "192.0.2.255", "192.0.2.1", false},   // the broadcast address
      {"192.0.2.10", "192.0.3.10", "192.0.2.1", false},    // leaves the subnet
      {"192.0.2.20", "192.0.2.10", "192.0.2.1", false},    // reversed
      {"192.0.2", "192.0.2.10", "192.0.2.1", false},       // not four octets
      {"192.0.2.300", "192.0.2.310", "192.0.2.1", false},  // octets above 255
      {"10.0.0.2", "10.1.0.2", "10.0.0.1", false},         // more than 65,536 addresses
      {"10.0.0.2", "10.0.255.255", "10.0.0.1", true},
      {"192.0.2.100", "192.0.2.110", "192.0.2.7", false},  // not an address of this host
  };
  for (const auto& c : cases)
    EXPECT_EQ(!ResolveConflict::rangeProblem({c.start, c.end}, local, c.interfaceIp).has_value(), c.fine)
        << c.start << " - " << c.end;
}

}  // namespace
}  // namespace cvm::test
