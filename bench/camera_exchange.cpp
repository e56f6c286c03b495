// The camera exchange on loopback: one Digest exchange (401, then the authenticated request, both
// logged) and 1,000 such operations spread over 50 fake cameras at once. The fake cameras run on the
// process loop in a thread of their own; the client runs on the benchmark thread, so CPU time is the
// client's side only (the call-log writes run on the blocking pool).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/camera/auth_logging_http_client.hpp"
#include "support/fake_camera.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/bench_main.hpp"

namespace {

using namespace cvm;

struct Cameras {
  test::TempHome home;
  test::LoopThread loopThread;
  std::vector<std::unique_ptr<test::FakeCamera>> cameras;

  explicit Cameras(int n) {
    for (int i = 0; i < n; ++i) {
      test::FakeCameraOptions o;
      o.auth = test::FakeAuth::digest;
      auto c = std::make_unique<test::FakeCamera>(o);
      c->set("Time.NTP.Enabled", "1");
      c->listenHttp("127.0.0.1", 0);
      cameras.push_back(std::move(c));
    }
  }
  ~Cameras() {
    for (auto& c : cameras) loopThread.onLoop(c->stop());
  }
  std::string url(std::size_t i) const {
    return "http://127.0.0.1:" + std::to_string(cameras[i % cameras.size()]->httpPort()) +
           "/kAPI/element.cgi?action=read&group=Time";
  }
};

Task<void> oneExchange(std::string url) {
  AuthLoggingHttpClient client("admin", "vorpy");
  auto reply = co_await client.get(url);
  if (reply.status != 200) throw std::runtime_error("exchange failed: " + std::to_string(reply.status));
}

void runAll(asio::io_context& ctx, const std::vector<std::string>& urls) {
  std::exception_ptr failure;
  for (const auto& u : urls)
    asio::co_spawn(ctx, oneExchange(u), [&failure](std::exception_ptr e) { if (e) failure = e; });
  ctx.run();
  ctx.restart();
  if (failure) std::rethrow_exception(failure);
}

void BM_DigestExchange(benchmark::State& state) {
  Cameras cams(1);
  asio::io_context ctx;
  const std::vector<std::string> urls{cams.url(0)};
  try {
    for (auto _ : state) runAll(ctx, urls);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DigestExchange)->Unit(benchmark::kMicrosecond);

void BM_ThousandOperationsOn50Cameras(benchmark::State& state) {
  Cameras cams(50);
  asio::io_context ctx;
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < 1000; ++i) urls.push_back(cams.url(i));
  try {
    for (auto _ : state) runAll(ctx, urls);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ThousandOperationsOn50Cameras)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

CVM_BENCHMARK_MAIN();
