// One firmware image installed on many cameras at once, as /api/downloadAndInstall runs for each: the
// image comes once from the maker's download server (HTTPS on loopback) and is streamed from the disk
// to every camera. The cameras are sinks on their own loopback addresses and thread: they read each
// upload and drop it, so the resident memory measured is the program's. The installation's wait is
// skipped. Counters: the process's peak resident memory during the run and before it, and how often
// the image was fetched.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/camera/camera_records.hpp"
#include "core/settings/preference_helper.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "support/bench_support.hpp"
#include "support/fake_download_server.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"

#include "support/bench_main.hpp"

namespace {

using namespace cvm;
using namespace cvm::test;
using tcp = asio::ip::tcp;

constexpr std::size_t kImageBytes = std::size_t(64) << 20;
constexpr int kMostCameras = 100;

// A camera that takes every request: element.cgi reads answer the system keys with the new version,
// anything else "OK". Request bodies are read and dropped.
asio::awaitable<void> serveSink(tcp::socket socket) {
  static const std::string system =
      "System.FriendlyName=Bench\nSystem.ModelName=Q-1\nSystem.Version.Firmware=8.3.2.1.2\n";
  std::string buffer;
  std::vector<char> scratch(std::size_t(1) << 16);
  try {
    for (;;) {
      const std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
      std::string head = buffer.substr(0, n);
      buffer.erase(0, n);
      for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoull(head.substr(at + 17));
      const std::size_t buffered = std::min(length, buffer.size());
      buffer.erase(0, buffered);
      length -= buffered;
      while (length > 0) {
        const std::size_t want = std::min(length, scratch.size());
        length -= co_await socket.async_read_some(asio::buffer(scratch.data(), want), asio::use_awaitable);
      }
      const std::string body = head.find(" /kapi/element.cgi") != std::string::npos ? system : "OK\n";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // the program closed the connection
  }
}

asio::awaitable<void> acceptSinks(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serveSink(std::move(socket)), asio::detached);
  }
}

struct Site {
  TempHome home;
  LoopThread loop;
  std::filesystem::path assets = home.path() / "assets";
  std::unique_ptr<FakeDownloadServer> server;
  asio::io_context cameraContext;
  std::thread cameraThread;
  std::vector<std::pair<std::string, std::string>> cameras;  // MAC, address
  std::filesystem::path image = home.path() / "firmware" / "3" / "fw-2.1.2.tar";

  Site() {
    console::setQuiet(true);
    ::setenv("CVM_ASSETS_DIR", assets.c_str(), 1);
    server = std::make_unique<FakeDownloadServer>(home.path() / "maker", assets);
    bench::publishImage(*server, "3", "/images/fw-2.1.2.tar", kImageBytes, "7.2.1.2");
    loop.onLoop(FirmwareUpgrade::getManifestAndSignature("3", true));

    for (int i = 0; i < kMostCameras; ++i) {
      const std::string address = freeLoopbackAddress();
      tcp::acceptor acceptor(cameraContext, tcp::endpoint(asio::ip::make_address(address), 0));
      const int port = acceptor.local_endpoint().port();
      asio::co_spawn(cameraContext, acceptSinks(std::move(acceptor)), asio::detached);
      char mac[18];
      std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
      auto record = std::make_shared<CameraAuthorization>(address, mac, "vorpy", "admin", 0, port, 443);
      loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
      cameras.emplace_back(mac, address);
    }
    cameraThread = std::thread([this] {
      auto guard = asio::make_work_guard(cameraContext);
      cameraContext.run();
    });
    setSleepFunction([](std::chrono::milliseconds) -> Task<void> { co_return; });
  }
  ~Site() {
    cameraContext.stop();
    cameraThread.join();
    loop.onLoop(server->stop());
    setSleepFunction({});
  }
};

Site& site() {
  static Site s;
  return s;
}

Task<bool> installOne(std::string ip, std::string mac) {
  Result<FirmwareStatusText> r = co_await FirmwareUpgrade::downloadInstall(ip, mac, std::string("3"));
  if (r.isError()) console::setQuiet(false), console::error("{}: {}", mac, r.error()), console::setQuiet(true);
  co_return r.isSuccess();
}

// downloadInstall for the first n cameras, all started at once; the number that failed.
int installOnAll(Site& s, int n) {
  std::atomic<int> left = n, failed = 0;
  std::promise<void> done;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(loop(), installOne(s.cameras[i].second, s.cameras[i].first), [&](std::exception_ptr e, bool ok) {
      if (e || !ok) ++failed;
      if (--left == 0) done.set_value();
    });
  }
  done.get_future().wait();
  return failed;
}

// range(0) cameras at once. Each run starts without the image, so it is downloaded once per run.
void BM_DownloadAndInstall(benchmark::State& state) {
  Site& s = site();
  const int n = int(state.range(0));
  double peak = 0, before = 0;
  std::size_t fetches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(s.image);
    s.server->clearRequested();
    before = bench::memoryMiB("VmRSS");
    if (!bench::resetPeakMemory()) state.SkipWithError("cannot reset the peak resident memory");
    state.ResumeTiming();
    if (installOnAll(s, n) != 0) state.SkipWithError("an installation failed");
    state.PauseTiming();
    peak = std::max(peak, bench::memoryMiB("VmHWM"));
    for (const auto& path : s.server->requested()) fetches += path == "/images/fw-2.1.2.tar";
    state.ResumeTiming();
  }
  state.counters["cameras"] = n;
  state.counters["image_MiB"] = double(kImageBytes >> 20);
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["image_fetches_per_run"] = double(fetches) / double(state.iterations());
}
BENCHMARK(BM_DownloadAndInstall)->Arg(1)->Arg(10)->Arg(kMostCameras)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

CVM_BENCHMARK_MAIN();
