// GetDeviceInformation against the fake ONVIF camera on loopback, through our client (with and
// without the ONVIF log) and, in the same run, through a generic third-party ONVIF client. The fake
// runs on the process loop in a thread of its own; each client runs on the benchmark thread.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "onvif/onvif_client.hpp"
#include "onvif/onvif_configuration.hpp"
#include "onvif/onvif_log.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/bench_main.hpp"

#ifdef CVM_HAVE_LIBONVIF
#include <onvif.h>
// The third-party client's XML library keeps parser allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libxml2.so\n"; }
#endif

namespace {

using namespace cvm;

// Members are built in declared order and destroyed in reverse, so address and camera exist before
// onvif is made from them, and the loop thread is still there while both are torn down.
struct Camera {
  test::TempHome home;
  test::LoopThread loopThread;
  std::string address = test::freeLoopbackAddress();
  test::FakeCamera camera;
  test::FakeOnvif onvif{camera, address};

  Camera() {
    onvif::FileSavingPrettyPrinter::setConsoleOutput(false);
    // The closure is a temporary that lives until the end of this statement, and the coroutine
    // reads `this` through it, so the task has to finish before onLoop returns.
    loopThread.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      co_return;
    }());
  }
  ~Camera() { loopThread.onLoop(camera.stop()); }
};

Camera& camera() {
  static Camera c;
  return c;
}

// Runs a task to its end on the calling thread. Its result or exception comes back through the two
// locals, which the completion handler may hold by reference because run() returns before they go
// out of scope.
template <class T>
T runHere(asio::io_context& ctx, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out = std::move(v);
  });
  // A context whose run() has finished counts as stopped. Without the restart, the second call on
  // the same context would return at once and leave `out` empty.
  ctx.restart();
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// The printer is shared by all connections, so it is set before connecting and cleared at the end,
// or a later benchmark would inherit it. Connecting and flushing stay outside the timed loop.
void ourClient(benchmark::State& state, bool logged) {
  auto& cam = camera();
  asio::io_context ctx;
  onvif::OnvifLog::setPrinter(logged ? std::make_shared<onvif::FileSavingPrettyPrinter>(true, OnvifConfiguration::_userProfilePath())
                                     : nullptr);
  auto conn = runHere(ctx, onvif::OnvifConnection::connect({cam.address, "admin", "vorpy"}));
  for (auto _ : state) {
    auto info = runHere(ctx, conn->getDeviceInformation());
    if (info.serialNumber != "SN0001") throw std::runtime_error("unexpected reply");
  }
  onvif::FileSavingPrettyPrinter::flush();
  onvif::OnvifLog::setPrinter(nullptr);
}

void BM_OurClient_GetDeviceInformation(benchmark::State& state) { ourClient(state, false); }
void BM_OurClient_GetDeviceInformation_Logged(benchmark::State& state) { ourClient(state, true); }
// Wall-clock time is measured because the fake answers on another thread, and this thread's
// processor time would leave out the wait.
BENCHMARK(BM_OurClient_GetDeviceInformation)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OurClient_GetDeviceInformation_Logged)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef CVM_HAVE_LIBONVIF
void BM_LibOnvif_GetDeviceInformation(benchmark::State& state) {
  auto& cam = camera();
  auto d = std::make_unique<OnvifData>();
  std::memset(d.get(), 0, sizeof(OnvifData));
  std::snprintf(d->xaddrs, sizeof d->xaddrs, "%s", cam.onvif.deviceServiceAddress().c_str());
  // This field takes the whole request line, with its line ending, and not just the path.
  std::snprintf(d->device_service, sizeof d->device_service, "POST /onvif/device_service HTTP/1.1\r\n");
  std::snprintf(d->username, sizeof d->username, "admin");
  std::snprintf(d->password, sizeof d->password, "vorpy");
  // The clock exchange happens once, ahead of the timed loop, so its round trip is not counted.
  if (getTimeOffset(d.get()) != 0) throw std::runtime_error("no clock");
  for (auto _ : state) {
    if (getDeviceInformation(d.get()) != 0) throw std::runtime_error(d->last_error);
  }
}
BENCHMARK(BM_LibOnvif_GetDeviceInformation)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

}  // namespace

CVM_BENCHMARK_MAIN();
