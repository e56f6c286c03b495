/*
 * Gives camera tests an environment in which the fake camera listens on free ports and the code
 * under test finds it through stored records. SetUp starts the camera, a test then stores a record
 * and settings, and TearDown stops the camera on the loop while that loop still runs. Log text is
 * read after pending writes have finished.
 */
#pragma once
// A fresh HOME, the loop on its own thread and one fake camera on 127.0.0.1 (HTTP and HTTPS).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "core/camera/camera_call_log.hpp"
#include "core/camera/camera_records.hpp"
#include "core/settings/preference_helper.hpp"
#include "core/settings/settings_store.hpp"
#include "platform/paths.hpp"
#include "support/fake_camera.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"

namespace cvm::test {

class CameraFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    camera = std::make_unique<FakeCamera>();
    camera->listenHttp("127.0.0.1", 0);
    camera->listenHttps("127.0.0.1", 0);
  }
  void TearDown() override { loopThread.onLoop(camera->stop()); }

  std::string httpUrl(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(camera->httpPort()) + pathAndQuery;
  }
  // Stores a record for the MAC that reaches the fake camera over HTTP with this login.
  void storeRecord(const std::string& mac, const std::string& user, const std::string& password) {
    // The constructor takes the password before the user, the reverse of this method's own
    // parameters; both are strings, so a swap would compile.
    auto record = std::make_shared<CameraAuthorization>("127.0.0.1", mac, password, user, 0,
                                                        static_cast<int>(camera->httpPort()));
    loopThread.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }
  static void setting(const std::string& key, const std::string& value) {
    SettingsStore::instance().writeNow(key, value);
  }
  static std::string logText() {
    CameraCallLog::waitForWrites();
    std::ifstream in(paths::cameraCallLogDir() / "Logs.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Searching on from at + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the camera goes before the loop thread, and the
  // home last.
  TempHome home;
  LoopThread loopThread;
  std::unique_ptr<FakeCamera> camera;
};

}  // namespace cvm::test
