// Finding cameras at scale in a private bed of network namespaces: a range sweep of a routed /24
// with 50 answering cameras at the real pacing, an address-list search of 254 addresses (50 answer),
// and the identification of 50 cameras at once. The program re-runs itself in a network namespace
// of its own; nothing leaves it.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/camera/camera_url.hpp"
#include "core/routes/route_table.hpp"
#include "discovery/device_discovery.hpp"
#include "discovery/discovery_subsystem.hpp"
#include "support/bench_support.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_discovery.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"
#include "support/bench_main.hpp"

namespace {

using namespace cvm;
using Clock = std::chrono::steady_clock;

// One simulated camera. The namespace entry is a plain pointer to what the bed's addCamera
// returned, while the two fakes are owned here and run on the executor of that entry's thread.
struct Camera {
  test::NamespaceBed::Camera* ns = nullptr;
  std::unique_ptr<test::FakeCamera> http;
  std::unique_ptr<test::FakeDiscovery> discovery;
};

// Builds a distinct address per camera from its subnet and index: mac(1, 49) gives
// 02:00:00:00:01:31. The text is 17 characters plus the terminator, which fills the buffer
// exactly, so both arguments must stay within 0 to 255 or the result is cut short.
std::string mac(int subnet, int i) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", subnet, i);
  return text;
}

// Gives the namespace, the HTTP parameters and the discovery responder the same address and MAC,
// so that a camera describes itself alike whichever way it is asked.
void addCamera(test::NamespaceBed& bed, std::vector<std::unique_ptr<Camera>>& cameras, const std::string& address,
               const std::string& macText) {
  auto c = std::make_unique<Camera>();
  c->ns = &bed.addCamera(address, macText);
  c->http = std::make_unique<test::FakeCamera>(test::FakeCameraOptions{}, c->ns->thread->executor());
  c->http->setAuth(test::FakeAuth::digest);
  for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
           {"Network.MacAddress", macText}, {"System.FriendlyName", "cam " + address}, {"System.ProductCode", "PC"},
           {"System.ModelName", "M"}, {"System.Version.Firmware", "1.0"}, {"System.ConfigurationStatus", "1"},
           {"Network.IPv4.IPAddress", address}})
    c->http->set(k, v);
  // The later move into the vector transfers only the pointer; the Camera stays where it is on the
  // heap, so raw remains valid.
  auto* raw = c.get();
  // On Linux a socket belongs to the network namespace of the thread that opens it, so the
  // listener and the responder are started on the camera's own thread.
  c->ns->thread->run([raw, address, macText] {
    raw->http->listenHttps(address, 443);
    raw->discovery = std::make_unique<test::FakeDiscovery>(raw->ns->thread->executor(), address, macText);
  });
  cameras.push_back(std::move(c));
}

Reply get(test::LoopThread& loop, const RouteTable& table, const std::string& target) {
  Request r;
  r.method = "GET";
  r.setTarget(target);
  // The lambda captures nothing and takes its inputs as parameters, because parameters live in the
  // coroutine frame while captures would vanish with the temporary lambda.
  return loop.onLoop([](const RouteTable& t, Request r) -> Task<Reply> { co_return co_await t.dispatch(r); }(table, r));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What follows a figure whose bound was missed, so that the table shows it and not only the exit status.
const char* missed(bool over) { return over ? "  MISSED" : ""; }

int runInBed() {
  console::setQuiet(true);
  test::TempHome home;
  test::LoopThread loop;
  RouteTable table;
  registerDiscoveryRoutes(table);
  test::NamespaceBed bed;
  std::vector<std::unique_ptr<Camera>> cameras;
  auto setUp = Clock::now();
  // The last octet runs from 10 to 206 in steps of 4, leaving silent addresses between the
  // cameras. The second group uses the same octets in another subnet, with 2 in its MACs to keep
  // them distinct.
  for (int i = 0; i < 50; ++i) addCamera(bed, cameras, "198.51.100." + std::to_string(10 + i * 4), mac(1, i));
  for (int i = 0; i < 50; ++i) addCamera(bed, cameras, "192.0.2." + std::to_string(10 + i * 4), mac(2, i));
  std::printf("bed of 100 camera namespaces made in %.2f s\n", seconds(Clock::now() - setUp));
  const std::string tail = "&username=admin&password=vorpy&is_back=0&selectedProtocol=&httpPort=80&httpsPort=443";
  int failures = 0;

  // The sweep at the real pacing: 254 probed addresses x 8 ms + 15 s.
  auto t0 = Clock::now();
  Reply sweep = get(loop, table, "/api/getPrerequisiteDeviceDiscover?networkType=VLAN&iplist=198.51.100.0,198.51.100.255" + tail);
  const double sweepTime = seconds(Clock::now() - t0);
  const auto swept = Json::parse(sweep.body).size();
  // Comes to 18.032 s: 2.032 s of probing, 15 s of waiting and 1 s of allowance.
  const double sweepBound = 254 * 0.008 + 15 + 1;
  std::printf("range sweep of 198.51.100.0/24: %zu of 50 cameras answered in %.2f s (bound %.2f s)%s\n", swept,
              sweepTime, sweepBound, missed(sweepTime > sweepBound));
  // The whole condition adds at most 1, so a step that misses both its count and its time is one
  // failure.
  failures += swept != 50 || sweepTime > sweepBound;

  // The address list: 254 addresses of 192.0.2.0/24, 50 of them cameras, the rest silent.
  std::string list;
  for (int i = 1; i <= 254; ++i) list += (i > 1 ? "," : "") + std::string("192.0.2.") + std::to_string(i);
  t0 = Clock::now();
  Reply listed = get(loop, table, "/api/getPrerequisiteDeviceDiscover?networkType=Manual_Search&iplist=" + list + tail);
  const double listTime = seconds(Clock::now() - t0);
  const auto found = Json::parse(listed.body).size();
  const double listBound = 10.5;
  std::printf("address list of 254 addresses: %zu of 50 cameras in %.2f s (bound %.1f s)%s\n", found, listTime,
              listBound, missed(listTime > listBound));
  failures += found != 50 || listTime > listBound;

  // Identification of the 50 cameras of 192.0.2.0/24 at once.
  t0 = Clock::now();
  // The coroutine reaches table through the closure, so the lambda is a named local that outlives
  // the onLoop call.
  auto identifyAll = [&table]() -> Task<std::vector<Reply>> {
    std::vector<Reply> replies(50);
    auto ex = co_await asio::this_coro::executor;
    int pending = 50;
    // Serves as a completion signal: it never expires in practice, and the last reply cancels it.
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < 50; ++i) {
      // Address and MAC must follow the same formulas as the second group of cameras above.
      const std::string ip = "192.0.2." + std::to_string(10 + i * 4);
      Request r;
      r.method = "GET";
      r.setTarget("/api/getIndividualDeviceDetails?url=x&ipAddress=" + ip + "&userName=admin&password=vorpy&mac=" +
                  kapi::encodeValue(mac(2, i)) + "&hardware=PC&deviceName=cam&interfaceIP=192.0.2.1" +
                  "&selectedProtocol=&httpPort=80&httpsPort=443&interfaceName=cvmbr0");
      // The handler writes into this coroutine's frame, which stays alive because the coroutine
      // waits for the last reply. The index is copied since the loop moves on, and it keeps
      // replies in camera order whatever order they finish in.
      asio::co_spawn(ex, table.dispatch(r), [&, i](std::exception_ptr, Reply reply) {
        replies[i] = std::move(reply);
        if (--pending == 0) done.cancel();
      });
    }
    boost::system::error_code ec;
    // Cancelling ends the wait with an error; redirecting it into ec keeps that normal outcome
    // from being thrown.
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return replies;
  };
  auto replies = loop.onLoop(identifyAll());
  const double identifyTime = seconds(Clock::now() - t0);
  int normal = 0;
  for (const auto& r : replies) normal += Json::parse(r.body, nullptr, false).value("camera_status", "") == "Normal";
  std::printf("identification of 50 cameras at once: %d Normal in %.2f s\n", normal, identifyTime);
  // Only the count decides here; the time is printed without a bound.
  failures += normal != 50;
  std::printf("targets missed: %d\n", failures);

  for (auto& c : cameras) {
    c->discovery->stop();
    c->ns->thread->run([&] { asio::co_spawn(c->ns->thread->executor(), c->http->stop(), asio::detached); });
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

// The first run starts the program again in its own namespace; that second run finds itself inside
// and does the measuring.
int main(int argc, char** argv) {
  if (cvm::test::NamespaceBed::inside()) return cvm::bench::endingTheLoop(runInBed());
  return cvm::bench::rerunInOwnNamespace(std::chrono::minutes(5));
}
