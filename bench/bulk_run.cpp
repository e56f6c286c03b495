// A full multi-sensor template applied to 100 cameras at once, one /api/updateBulk per camera as the
// browser sends them: the wall time of a round (all 100 runs) and the program's memory after 1, 10
// and 100 rounds (resident, its anonymous part, and the allocator's live blocks). The fake cameras
// (Digest login, plain HTTP on port 80 of a loopback address each) run in a child process, so the
// program's loop does only the program's work and the memory is the program's alone. The menus that a
// run applies are those built into this program; the camera requests per run (with a login, the 401
// challenge before each not counted) are counted.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bulk/bulk_routes.hpp"
#include "core/camera/camera_records.hpp"
#include "core/routes/route_table.hpp"
#include "core/settings/preference_helper.hpp"
#include "support/bench_support.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"

#include "support/bench_main.hpp"

namespace {

using namespace cvm;
using namespace cvm::test;

constexpr int kCameras = 100;
constexpr int kCameraThreads = 4;

// One io_context per thread: each fake camera is served by one thread only.
struct CameraThreads {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;

  CameraThreads() {
    for (int i = 0; i < kCameraThreads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>());
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
  }
  void start() {
    for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  ~CameraThreads() {
    for (auto& g : guards) g.reset();
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) t.join();
  }
};

// What the camera process tells the benchmark, in memory shared across the fork.
struct CameraCounters {
  std::atomic<int> ready{0};
  std::atomic<long> requests{0};  // requests with a login, counted every 50 ms
};

// The fake cameras, in a process of their own so that their memory (their request records, their
// Digest nonces) is not the program's. Serves until `stop` reads end of file.
void serveCameras(const std::vector<std::string>& addresses, CameraCounters* counters, int stop) {
  {
    CameraThreads threads;
    std::vector<std::unique_ptr<FakeCamera>> cameras;
    FakeCameraOptions options;
    options.auth = FakeAuth::digest;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      cameras.push_back(std::make_unique<FakeCamera>(options, threads.contexts[i % kCameraThreads]->get_executor()));
      cameras.back()->listenHttp(addresses[i], 80);  // before its thread runs
    }
    threads.start();
    counters->ready = 1;
    for (;;) {
      const bool polled = bench::stopRequested(stop, std::chrono::milliseconds(50));
      for (auto& camera : cameras) {
        long n = 0;
        for (const auto& r : camera->requests()) n += r.headers.has("Authorization") ? 1 : 0;
        camera->clearRequests();
        counters->requests += n;
      }
      if (polled) break;
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      std::promise<void> done;
      asio::co_spawn(*threads.contexts[i % kCameraThreads], cameras[i]->stop(),
                     [&done](std::exception_ptr) { done.set_value(); });
      done.get_future().wait();
    }
  }
}

struct Site {
  std::vector<std::string> addresses, macs;
  std::unique_ptr<bench::ForkedChild<CameraCounters>> cameraProcess;
  CameraCounters* counters = nullptr;
  // The program's side, made after the fork: the child has no loop thread.
  std::unique_ptr<TempHome> home;
  std::unique_ptr<LoopThread> loop;
  RouteTable table;
  std::string templateQuery;

  Site() {
    console::setQuiet(true);
    for (int i = 0; i < kCameras; ++i) {
      addresses.push_back(freeLoopbackAddress());
      macs.push_back(fmt::format("02:00:00:01:{:02x}:{:02x}", i / 256, i % 256));
    }
    cameraProcess = std::make_unique<bench::ForkedChild<CameraCounters>>(
        [this](CameraCounters& shared, int stop) { serveCameras(addresses, &shared, stop); });
    counters = &cameraProcess->shared();
    while (counters->ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    home = std::make_unique<TempHome>();
    loop = std::make_unique<LoopThread>();
    registerBulkRoutes(table);
    templateQuery = bench::queryValue(bench::fullTemplate().dump());
    for (int i = 0; i < kCameras; ++i) {
      auto record = std::make_shared<CameraAuthorization>(addresses[i], macs[i], "vorpy", "admin", 0, 80);
      loop->onLoop(PreferenceHelper::saveCameraAuthorization(record));
    }
  }

  // One round: every camera's run started at once on the program's loop. A run that reports failed
  // settings is no failure of the benchmark; only a reply other than 200 is.
  void round() {
    std::atomic<int> pending = kCameras;
    std::promise<void> done;
    std::exception_ptr failure;
    for (int i = 0; i < kCameras; ++i) {
      Request r;
      r.method = "GET";
      r.setTarget("/api/updateBulk?bulk_config=" + templateQuery + "&ipaddress=" + addresses[i] + "&mac=" + macs[i]);
      asio::co_spawn(
          cvm::loop(), [](const RouteTable& t, Request req) -> Task<Reply> { co_return co_await t.dispatch(req); }(
                           table, std::move(r)),
          [&](std::exception_ptr e, Reply reply) {
            if (e) failure = e;
            else if (reply.status != 200) failure = std::make_exception_ptr(std::runtime_error(reply.body));
            if (--pending == 0) done.set_value();
          });
    }
    done.get_future().wait();
    if (failure) std::rethrow_exception(failure);
  }
};

void BM_HundredCamerasAtOnce(benchmark::State& state) {
  static Site site;
  const long requestsBefore = site.counters->requests;
  int rounds = 0;
  try {
    for (auto _ : state) {
      site.round();
      ++rounds;
      if (rounds == 1 || rounds == 10 || rounds == 100) {
        state.counters[fmt::format("rss_MB_after_{}", rounds)] = bench::memoryMiB("VmRSS");
        state.counters[fmt::format("anon_MB_after_{}", rounds)] = bench::memoryMiB("RssAnon");
        state.counters[fmt::format("heap_MB_after_{}", rounds)] = bench::heapInUseMiB();
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the camera process counts every 50 ms
  state.counters["camera_requests_per_run"] = double(site.counters->requests - requestsBefore) / rounds / kCameras;
}
BENCHMARK(BM_HundredCamerasAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace

CVM_BENCHMARK_MAIN();
