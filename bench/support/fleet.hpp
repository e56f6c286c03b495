#pragma once
// A site of fake cameras for the benchmarks that drive the whole program: kAPI cameras first, then
// ONVIF-only ones, each in a network namespace of its own behind the benchmark namespace's bridge,
// all served by a child process (ForkedChild<FleetShared>) so that the resident memory of the
// benchmark's own process is the program's alone.
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "support/faulty_camera.hpp"

namespace cvm::bench {

// Shared between the benchmark and the cameras' process: atomics and plain buffers only.
struct FleetShared {
  std::atomic<int> ready{0};  // 1 serving, -1 failed (error says why)
  std::atomic<int> breakCameras{0}, broken{0};
  std::atomic<long> requests{0};  // requests that carried a login, counted every 50 ms
  // The firmware upload a kAPI camera takes: the camera then reports `versionAfterInstall`. While
  // `imageBytes` is set, the file part of every upload is compared with that image (size and
  // SHA-256, lower-case hex), and one that differs is counted in `wrongUploads`. The benchmark
  // changes these only while no upload runs.
  std::atomic<long> uploads{0}, wrongUploads{0};
  std::atomic<std::size_t> imageBytes{0};
  char imageSha256[65]{};
  char versionAfterInstall[64]{};
  char error[512]{};

  void expectImage(std::size_t bytes, const std::string& sha256Hex, const std::string& reportedVersion);
};

struct FleetPlan {
  int kapi = 0, onvif = 0;
  std::string firmwareBefore;  // what every camera reports at first
  // The cameras that break at the HTTP layer once the benchmark sets breakCameras.
  std::function<std::optional<CameraFault>(int)> faultOf;
  int cameras() const { return kapi + onvif; }
  bool onvifOnly(int i) const { return i >= kapi; }
};

std::string fleetAddress(int i);  // 192.0.2.(10 + i)
std::string fleetMac(int i);      // 02:00:00:00:xx:xx

// The body of the cameras' process: serves until the stop pipe closes.
void serveFleet(FleetShared& shared, int stopFd, const FleetPlan& plan);

}  // namespace cvm::bench
