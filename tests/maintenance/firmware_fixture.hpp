#pragma once
// A temporary home with the firmware cache, the maker's download server over TLS with a key made at
// test time, and a camera record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/camera/camera_records.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "support/fake_download_server.hpp"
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

}  // namespace cvm::test
