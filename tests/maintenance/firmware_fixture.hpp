#pragma once
// A temporary home with the firmware cache, the maker's download server over TLS with a key made at
// test time, and a camera record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/camera/camera_records.hpp"
#include "core/notices/websocket_manager.hpp"
#include "core/routes/route_table.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_download_server.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "util/console.hpp"

namespace cvm::test {

namespace fs = std::filesystem;

// A manifest of one release whose image lies at <server>/images/<file>.
inline Json firmwareEntry(const std::string& server, const std::string& version, const std::string& file,
                          std::int64_t size, std::optional<std::string> sha256 = std::nullopt) {
  Json e{{"version", version},
         {"firmware", server + "/images/" + file},
         {"release_url", server + "/notes.txt"},
         {"release_url_sig", server + "/notes.sig"},
         {"release_date", "2026-11-02"},
         {"update_size", size},
         {"description", "fixes"}};
  if (sha256) e["sha256"] = *sha256;
  return e;
}

class FirmwareTest : public ::testing::Test {
 protected:
  FirmwareTest() {
    console::setQuiet(true);
    ::setenv("CVM_ASSETS_DIR", assets.c_str(), 1);
  }
  ~FirmwareTest() override {
    loop.onLoop(server.stop());
    ::unsetenv("CVM_ASSETS_DIR");
    console::setQuiet(false);
  }

  void publish(const std::string& pgc, const Json& entry) {
    server.publishManifest(pgc, Json::array({entry}).dump());
  }
  FirmwareModel manifest(const std::string& pgc, bool force = false) {
    return loop.onLoop(FirmwareUpgrade::getManifestAndSignature(pgc, force));
  }
  // The failure's text of a manifest fetch, or "" when it succeeds.
  std::string manifestFailure(const std::string& pgc, bool force = false) {
    try {
      manifest(pgc, force);
      return "";
    } catch (const std::exception& e) {
      return failureText(e);
    }
  }
  fs::path folder(const std::string& pgc) const { return home.path() / "firmware" / pgc; }
  // The names in the product group's folder, sorted; manifests as "<ms>.json" become "*.json".
  std::vector<std::string> files(const std::string& pgc) const {
    std::vector<std::string> out;
    if (!fs::exists(folder(pgc))) return out;
    for (const auto& e : fs::directory_iterator(folder(pgc))) {
      std::string name = e.path().filename().string();
      if (name.ends_with(".json")) name = "*.json";
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void storeRecord(const std::string& mac, const std::string& ip = "127.0.0.1") {
    auto r = std::make_shared<CameraAuthorization>(ip, mac, "vorpy", "admin", 0, 80, 443);
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(r));
  }
  std::shared_ptr<CameraAuthorization> record(const std::string& mac) {
    return loop.onLoop(PreferenceHelper::getCameraAuthorization(mac));
  }

  TempHome home;
  LoopThread loop;
  fs::path assets = home.path() / "assets";
  FakeDownloadServer server{home.path() / "maker", assets};
};

// The notices the program sends to the browser; safe to read while the loop sends.
struct NoticeChannel : http::WebSocketChannel {
  void sendText(std::string text) override {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
  }
  bool isOpen() const override { return true; }
  void close() override {}
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return texts;
  }
  void clear() {
    std::lock_guard lock(mutex);
    texts.clear();
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

// A kAPI camera with Digest login and a record under `mac`, which takes firmware uploads ("OK"), and
// the notices it gives rise to.
class FirmwareCameraTest : public FirmwareTest {
 protected:
  explicit FirmwareCameraTest(std::string mac) {
    camera.setAuth(FakeAuth::digest);
    camera.set("System.FriendlyName", "Gate");
    camera.set("System.ModelName", "Q-1");
    camera.set("System.Version.Firmware", "8.3.2.1.0");
    camera.setCanned("/kAPI/firmwareupgrade.cgi", Reply::text(200, "OK\n", "text/plain"));
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      co_return;
    }());
    WebSocketManager::instance().initialize(channel);
    storeRecord(mac, address);
  }
  ~FirmwareCameraTest() override { loop.onLoop(camera.stop()); }

  Reply get(const std::string& path, const std::string& query) {
    Request r;
    r.method = "GET";
    r.setTarget("/api/" + path + "?" + query);
    return loop.onLoop([](const RouteTable& t, Request r) -> Task<Reply> { co_return co_await t.dispatch(r); }(table, r));
  }

  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  RouteTable table;
  std::shared_ptr<NoticeChannel> channel = std::make_shared<NoticeChannel>();
};

}  // namespace cvm::test
