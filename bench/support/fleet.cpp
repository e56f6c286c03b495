/*
 * Builds the planned cameras, each in its own namespace, serves them until the stop pipe closes,
 * and reports to the benchmark through the shared block. Between waits on that pipe, one loop adds
 * up the requests that carried a login and, once asked, replaces the HTTP servers of chosen
 * cameras with faulty ones. Sockets are opened on the camera's own namespace thread, because on
 * Linux a socket belongs to the namespace of the thread that creates it.
 */
#include "support/fleet.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "support/bench_support.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_discovery.hpp"
#include "support/fake_onvif.hpp"
#include "util/console.hpp"
#include "util/digest.hpp"

namespace cvm::bench {
namespace {

using namespace cvm::test;
using namespace std::chrono_literals;

// ns points into the bed, which owns it. onvif is built on http and is declared after it, so it is
// destroyed first.
struct FleetCamera {
  NamespaceBed::Camera* ns = nullptr;
  std::unique_ptr<FakeCamera> http;
  std::unique_ptr<FakeOnvif> onvif;
  std::unique_ptr<FakeDiscovery> discovery;
  std::unique_ptr<FaultyCamera> faulty;
};

// Blocks until the camera's thread has finished the stop, so it must not be called from that
// thread. The wait also keeps `done` alive for the handler.
void stopHttp(FleetCamera& c) {
  std::promise<void> done;
  asio::co_spawn(c.ns->thread->executor(), c.http->stop(), [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

// The file part of a multipart body with one part: what lies between the part's head and the
// closing boundary.
std::string_view filePart(std::string_view body) {
  const auto start = body.find("\r\n\r\n");
  // Searched from the end, because the image's own bytes may contain the same four characters.
  const auto end = body.rfind("\r\n--");
  // For an empty part the two matches overlap (end is start + 2), and the subtraction below would
  // wrap around.
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + 4) return {};
  return body.substr(start + 4, end - start - 4);
}

void checkUpload(FleetShared& shared, std::string_view body) {
  ++shared.uploads;
  const std::size_t expected = shared.imageBytes;
  if (expected == 0) return;
  const std::string_view file = filePart(body);
  // The size is compared first, so an image of the wrong length is counted without being hashed.
  if (file.size() != expected || sha256Hex(std::string(file)) != shared.imageSha256) ++shared.wrongUploads;
}

}  // namespace

void FleetShared::expectImage(std::size_t bytes, const std::string& sha256Hex, const std::string& reportedVersion) {
  std::snprintf(imageSha256, sizeof imageSha256, "%s", sha256Hex.c_str());
  std::snprintf(versionAfterInstall, sizeof versionAfterInstall, "%s", reportedVersion.c_str());
  // Set last: checkUpload reads it first and looks at the hash only when it is not zero.
  imageBytes = bytes;
}

// i may go up to 245, where the last octet reaches 255.
std::string fleetAddress(int i) { return "192.0.2." + std::to_string(10 + i); }
// Camera 300 gets 02:00:00:00:01:2c.
std::string fleetMac(int i) { return fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256); }

void serveFleet(FleetShared& shared, int stop, const FleetPlan& plan) {
  console::setQuiet(true);
  try {
    // Declared before the cameras, so it outlives them and the namespace pointers they hold.
    NamespaceBed bed;
    std::vector<std::unique_ptr<FleetCamera>> cameras;
    for (int i = 0; i < plan.cameras(); ++i) {
      auto c = std::make_unique<FleetCamera>();
      const std::string at = fleetAddress(i), macText = fleetMac(i);
      c->ns = &bed.addCamera(at, macText);
      FakeCameraOptions options;
      options.auth = FakeAuth::digest;
      c->http = std::make_unique<FakeCamera>(options, c->ns->thread->executor());
      for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
               {"Network.MacAddress", macText}, {"System.FriendlyName", "Camera " + std::to_string(i)},
               {"System.ProductCode", "PC"}, {"System.ModelName", "M"}, {"System.Version.Firmware", plan.firmwareBefore},
               {"System.ConfigurationStatus", "1"}, {"Network.IPv4.IPAddress", at}})
        c->http->set(k, v);
      if (plan.onvifOnly(i)) {
        Fault notHere;
        notHere.status = 404;
        c->http->setFault("/kAPI/element.cgi", notHere);
        c->onvif = std::make_unique<FakeOnvif>(*c->http, at);
        c->onvif->setDeviceInformation("Onvif " + std::to_string(i), "HW");
        c->onvif->setHwAddress(macText);
      } else {
        // The upload of an image: the camera then runs the new version.
        FakeCamera* camera = c->http.get();
        FleetShared* counts = &shared;
        c->http->route(
            "/kAPI/firmwareupgrade.cgi",
            [camera, counts](const Request& r) -> Task<Reply> {
              checkUpload(*counts, r.body);
              camera->set("System.Version.Firmware", counts->versionAfterInstall);
              co_return Reply::text(200, "OK\n", "text/plain");
            },
            true);
      }
      // The camera object stays where it is when its unique_ptr moves into the vector, so this
      // pointer remains valid.
      auto* raw = c.get();
      c->ns->thread->run([raw, at, macText] {
        raw->http->listenHttp(at, 80);
        raw->discovery = std::make_unique<FakeDiscovery>(raw->ns->thread->executor(), at, macText);
      });
      cameras.push_back(std::move(c));
    }
    shared.ready = 1;
    // The wait of up to 50 ms also paces the loop.
    while (!stopRequested(stop, 50ms)) {
      for (auto& c : cameras) {
        if (c->faulty) continue;
        long n = 0;
        // The unauthenticated first try of a Digest exchange is not counted.
        for (const auto& r : c->http->requests()) n += r.headers.has("Authorization") ? 1 : 0;
        c->http->clearRequests();  // the uploads' bodies are not kept
        shared.requests += n;
      }
      if (shared.breakCameras && !shared.broken) {
        for (int i = 0; i < plan.cameras(); ++i) {
          auto fault = plan.faultOf ? plan.faultOf(i) : std::nullopt;
          if (!fault) continue;
          FleetCamera& c = *cameras[std::size_t(i)];
          // The old server must have let go of port 80 before the faulty one binds the same
          // address.
          stopHttp(c);
          const std::string at = fleetAddress(i);
          c.ns->thread->run([&c, at, fault] {
            c.faulty = std::make_unique<FaultyCamera>(c.ns->thread->executor(), at, 80, *fault);
          });
        }
        // Set after the last replacement, so the benchmark can wait for it; it also keeps this
        // block from running twice.
        shared.broken = 1;
      }
    }
    for (auto& c : cameras) {
      c->discovery->stop();
      // A broken camera's HTTP server was already stopped when its fault began, so only the faulty
      // one is left to stop.
      if (c->faulty) c->ns->thread->run([&c] { c->faulty->stop(); });
      else stopHttp(*c);
    }
  } catch (const std::exception& e) {
    // The text is written before ready changes, so whoever sees -1 can read it. This may also
    // follow an earlier 1, when a later step throws.
    std::snprintf(shared.error, sizeof shared.error, "%s", e.what());
    shared.ready = -1;
  }
}

}  // namespace cvm::bench
