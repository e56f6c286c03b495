// IP-conflict resolution end to end in a private bed of network namespaces: two fake cameras answer
// on one address of 192.0.2.0/24; each takes its new address (after replying) when the request
// reaches it. Nothing leaves the test's own network namespace.
#include <gtest/gtest.h>

#include <atomic>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/routes/route_table.hpp"
#include "discovery/discovery_subsystem.hpp"
#include "discovery/resolve_conflict.hpp"
#include "onvif/onvif_log.hpp"
#include "platform/neighbour_table.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_discovery.hpp"
#include "support/loop_thread.hpp"
#include "support/route_calls.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShared = "192.0.2.50";

// A kAPI camera in its own namespace that answers reads of its MAC and moves to the address of an
// update a moment after its reply has gone out.
struct MovingCamera {
  MovingCamera(NamespaceBed& bed, std::string mac) : mac(std::move(mac)), ns(&bed.addCamera(kShared, this->mac)) {
    http = std::make_unique<FakeCamera>(FakeCameraOptions{}, ns->thread->executor());
    http->setAuth(FakeAuth::digest);
    http->route("/kAPI/element.cgi", [this](const Request& r) { return answer(r); }, true);
    ns->thread->run([this] { http->listenHttp("0.0.0.0", 80); });
  }
  ~MovingCamera() {
    ns->thread->run([this] { asio::co_spawn(ns->thread->executor(), http->stop(), asio::detached); });
  }

  Task<Reply> answer(const Request& r) {
    if (r.param("action") == "read") co_return Reply::text(200, "Network.MacAddress=" + mac + "\n", "text/plain");
    auto address = r.param("Network.IPv4.IPAddress");
    if (address && !address->empty()) spawnDetached(ns->thread->executor(), moveSoon(*address), "camera move");
    co_return Reply::text(200, "Network.IPv4.IPAddress=" + address.value_or("") + "\n", "text/plain");
  }
  Task<void> moveSoon(std::string address) {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    NamespaceBed::moveCamera(*ns, address);
    ++moves;
  }

  std::string mac;
  NamespaceBed::Camera* ns;
  std::unique_ptr<FakeCamera> http;
  std::atomic<int> moves{0};
};

TEST(ConflictBed, TwoCamerasOnOneAddressEndOnTwoAddressesOfTheirOwn) {
  CVM_ENTER_NAMESPACE_BED();
  console::setQuiet(true);
  onvif::FileSavingPrettyPrinter::setConsoleOutput(false);
  TempHome home;
  LoopThread loop;
  RouteTable table;
  registerDiscoveryRoutes(table);
  NamespaceBed bed;
  MovingCamera a(bed, "02:00:00:00:09:0a"), b(bed, "02:00:00:00:09:0b");
  // The program's waits, twenty times shorter: the cameras still move in real time.
  setSleepFunction([](std::chrono::milliseconds d) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d / 20);
    co_await t.async_wait(asio::use_awaitable);
  });

  auto device = [](const std::string& mac) {
    return Json{{"ipAddress", kShared}, {"mac", mac}, {"interfaceName", "cvmbr0"}, {"interfaceIP", "192.0.2.1"}};
  };
  Request request;
  request.method = "POST";
  request.setTarget("/api/arpResolveConflict");
  request.body = dumpJson(Json{{"ipRange", {{"start", "192.0.2.100"}, {"end", "192.0.2.110"}}},
                               {"subnetMask", "255.255.255.0"},
                               {"isDhcp", "0"},
                               {"username", "admin"},
                               {"password", "vorpy"},
                               {"useHttps", "0"},
                               {"portNumber", "80"},
                               {"deviceList", {device("02-00-00-00-09-0a"), device("02-00-00-00-09-0b")}}});
  Reply reply = dispatchOnLoop(loop, table, std::move(request));
  setSleepFunction({});
  ASSERT_EQ(reply.status, 200u);
  Json outcome = Json::parse(reply.body);
  ASSERT_EQ(outcome["status"], true) << reply.body;
  const Json list = Json::parse(outcome["data"].get<std::string>())["192.0.2.1"]["deviceList"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["resolvedConflict"], true) << list.dump();
  EXPECT_EQ(list[1]["resolvedConflict"], true) << list.dump();
  EXPECT_EQ(list[0]["newIpAddress"], "192.0.2.100");
  EXPECT_EQ(list[1]["newIpAddress"], "192.0.2.101");
  EXPECT_EQ(a.moves, 1);
  EXPECT_EQ(b.moves, 1);

  // Each camera answers at its own new address, with its own MAC.
  for (const auto* c : {&a, &b}) {
    const std::string address = c->ns->address;
    auto read = [](std::string address) -> Task<std::string> {
      CameraLogin login{"admin", "vorpy"};
      std::string url = "http://" + address + "/kAPI/element.cgi?action=read&group=Network.MacAddress";
      FetchResult r = co_await kapi::fetchGet(std::move(login), std::move(url));
      co_return r.isSuccess() ? r.value() : "failed: " + r.error();
    };
    EXPECT_EQ(loop.onLoop(read(address)), "Network.MacAddress=" + c->mac + "\n") << address;
  }
  // The static entries that steered the resolution are gone.
  auto rows = readNeighbours("192.0.2.1", 5s);
  ASSERT_TRUE(std::holds_alternative<std::vector<NeighbourRow>>(rows));
  for (const auto& row : std::get<0>(rows)) EXPECT_NE(row.type, "static") << row.ip << " " << row.mac;
  console::setQuiet(false);
}

Task<void> probeFree(ConflictNetwork* host, std::string ip, std::atomic<int>* left) {
  const ArpProbeTiming timing{1, std::chrono::milliseconds(0), std::chrono::milliseconds(3000)};
  co_await host->probe("cvmbr0", std::move(ip), timing);
  --*left;
}

// ARP probes wait on the loop: eight at once, each 3 s, hold up no job of the blocking pool; and a
// probe finds the camera that holds an address.
TEST(ConflictBed, ProbesHoldNoThreadOfTheBlockingPool) {
  CVM_ENTER_NAMESPACE_BED();
  LoopThread loop;
  NamespaceBed bed;
  bed.addCamera("192.0.2.77", "02:00:00:00:07:77");
  ConflictNetwork host;
  // How many probes were still out when a job of the blocking pool came back.
  auto measure = [](ConflictNetwork* host) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> left{8};
    for (int i = 0; i < 8; ++i) spawnDetached(ex, probeFree(host, "192.0.2." + std::to_string(200 + i), &left), "probe");
    asio::steady_timer t(ex, 50ms);  // the probes are under way
    co_await t.async_wait(asio::use_awaitable);
    auto nothing = [] { return 0; };
    co_await runBlocking(std::move(nothing));
    const int out = left;
    while (left > 0) {
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return out;
  };
  EXPECT_EQ(loop.onLoop(measure(&host)), 8);  // held up, the job would come back only after them

  auto claimant = [](ConflictNetwork* host) -> Task<std::string> {
    const ArpProbeTiming timing{3, std::chrono::milliseconds(250), std::chrono::milliseconds(500)};
    auto found = co_await host->probe("cvmbr0", "192.0.2.77", timing);
    if (found.isError()) co_return "failed: " + found.error();
    co_return found.value().value_or("nobody");
  };
  EXPECT_EQ(loop.onLoop(claimant(&host)), "02-00-00-00-07-77");
}

}  // namespace
}  // namespace cvm::test
