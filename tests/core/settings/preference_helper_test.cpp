/*
 * Runs the preference coroutines to their end and checks both what they return and the text they
 * leave in the settings store. A camera record lives in two places, as JSON text under its MAC in
 * the store and as a shared object in CameraAuthManager, and the login is kept only in the second.
 * Tests therefore plant raw text with writeNow to imitate unusual values, and call restart when
 * the next read has to decode the stored text instead of answering from the cache. Two tests spawn
 * several coroutines on one context before running it, so that their steps interleave.
 */
#include "core/settings/preference_helper.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "core/settings/run_task.hpp"
#include "core/settings/settings_store.hpp"
#include "platform/paths.hpp"
#include "support/temp_home.hpp"

namespace cvm {
namespace {

using test::runTask;
namespace PH = PreferenceHelper;
constexpr const char* kMac = "00:11:22:33:44:55";

CameraSettingUpdate httpPortUpdate(int port) {
  CameraSettingUpdate u;
  u.httpPort = port;
  return u;
}

// Each test gets a new fixture object and with it a new temporary home, so rows written by one
// test are not seen by the next.
class PreferenceHelperTest : public testing::Test {
 protected:
  test::TempHome home;

  // Fetched anew on every call, because restart replaces the instance and a reference kept across
  // it would dangle.
  static SettingsStore& store() { return SettingsStore::instance(); }
  // What a new run of the program sees: the store reopened, the credentials forgotten.
  static void restart() {
    // Both halves have to go: with only the store reopened, a record would still come from
    // CameraAuthManager with its login intact.
    SettingsStore::resetInstance();
    CameraAuthManager::clear();
  }
  // Reads the text in the store, not the cached object, so it proves what was written. A missing
  // row makes value() throw and ends the test there.
  static Json stored(const std::string& key) { return Json::parse(store().read(key).value()); }
  static void saveRecord(const std::string& mac, const std::string& user = "admin",
                         const std::string& pw = "pw") {
    // The constructor takes the password before the user name, the reverse of this helper's own
    // parameters. Both are strings, so a swap would compile silently.
    runTask(PH::saveCameraAuthorization(std::make_shared<CameraAuthorization>("10.0.0.5", mac, pw, user)));
  }
};

TEST_F(PreferenceHelperTest, PortAndScheme) {
  EXPECT_EQ(runTask(PH::getPort()), std::nullopt);
  store().writeNow("port", "abc");
  EXPECT_EQ(runTask(PH::getPort()), std::nullopt);
  // Well-formed digits, but 99999999999 exceeds the 2147483647 a 32-bit int can hold. An
  // out-of-range port reads as absent, just like text that is no number, and does not throw.
  store().writeNow("port", "99999999999");
  EXPECT_EQ(runTask(PH::getPort()), std::nullopt);
  runTask(PH::savePort(8443));
  EXPECT_EQ(store().read("port"), "8443");
  EXPECT_EQ(runTask(PH::getPort()), 8443);

  EXPECT_EQ(runTask(PH::gethttp_https()), std::nullopt);
  runTask(PH::savehttp_https("http"));
  EXPECT_EQ(runTask(PH::gethttp_https()), "http");
}

TEST_F(PreferenceHelperTest, FlagsFollowLetterCaseRules) {
  EXPECT_EQ(runTask(PH::getEulaStatus()), std::nullopt);
  // Each row holds the text given, the flag returned and the text stored. Saving ignores letter
  // case and normalizes: "TRUE" comes back as true and is stored as "true", while "yes" counts as
  // false and is stored as "false".
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"TRUE", true, "true"}, {"yes", false, "false"}, {"true", true, "true"}, {"", false, "false"}};
  for (const auto& [text, flag, storedText] : cases) {
    EXPECT_EQ(runTask(PH::saveEulaStatus(text)), flag) << text;
    EXPECT_EQ(store().read("hasAcceptedAgreement"), storedText) << text;
  }
  // Planted directly, since saving would have lowered it to "true". Reading has to ignore letter
  // case by itself.
  store().writeNow("hasAcceptedAgreement", "True");
  EXPECT_EQ(runTask(PH::getEulaStatus()), true);
  store().writeNow("hasAcceptedAgreement", "1");
  EXPECT_EQ(runTask(PH::getEulaStatus()), false);

  EXPECT_EQ(PH::advancedKeyForMac(kMac), std::string("advancedStatus_") + kMac);
  EXPECT_EQ(runTask(PH::getAdvancedStatus(kMac)), std::nullopt);
  EXPECT_TRUE(runTask(PH::saveAdvancedStatus(kMac, true)));
  EXPECT_EQ(store().read(PH::advancedKeyForMac(kMac)), "true");
  EXPECT_EQ(runTask(PH::getAdvancedStatus(kMac)), true);
  // The flag is kept per MAC, so a camera that was never saved answers nullopt, not false.
  EXPECT_EQ(runTask(PH::getAdvancedStatus("00:11:22:33:44:AA")), std::nullopt);
}

TEST_F(PreferenceHelperTest, GroupNames) {
  EXPECT_EQ(runTask(PH::getGroupNameList()), std::nullopt);
  runTask(PH::saveGroupName("Hall"));
  runTask(PH::saveGroupName("Lobby"));
  runTask(PH::saveGroupName("Hall"));
  // Repeated names are kept, so the list is not a set. This expectation reads the same in both
  // directions; the order is pinned down by the next test.
  EXPECT_EQ(runTask(PH::getGroupNameList()), (std::vector<std::string>{"Hall", "Lobby", "Hall"}));

  // Text that is no JSON, an object, and an array of numbers. Reading throws for all three, but
  // saving starts a new list holding just the new name, so one bad value can't block later saves.
  for (const char* bad : {"not json", "{\"a\": 1}", "[1, 2]"}) {
    store().writeNow("groupNameList", bad);
    EXPECT_ANY_THROW(runTask(PH::getGroupNameList())) << bad;
    runTask(PH::saveGroupName("Only"));
    EXPECT_EQ(store().read("groupNameList"), "[\"Only\"]") << bad;
  }
}

// Saving a name reads the list, adds to it and writes it back. If two saves overlapped between the
// read and the write, both would start from the same list and one name would be lost.
TEST_F(PreferenceHelperTest, SaveGroupNameHoldsTheLockAcrossReadAndWrite) {
  asio::io_context& ctx = test::privateContext();
  for (const char* name : {"a", "b", "c", "d"}) {
    asio::co_spawn(ctx, PH::saveGroupName(name), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }
  // All four saves are already queued here, so they compete for the lock within this one run.
  ctx.run();
  // New names go to the front: "a" is saved first and ends up last, after "b", "c" and "d" have
  // each been put before it.
  EXPECT_EQ(store().read("groupNameList"), R"(["d","c","b","a"])");
  EXPECT_FALSE(PH::lock().locked());
}

TEST_F(PreferenceHelperTest, FallbackCameraLogin) {
  auto login = runTask(PH::getFallbackCameraLogin());
  EXPECT_EQ(login.userName, "admin");
  EXPECT_EQ(login.password, "vorpy");
  // A missing field, a field of the wrong type, an array and plain non-JSON. The login is taken
  // whole or not at all: "root" is dropped along with its unusable partner instead of being mixed
  // with the default.
  for (const char* partial :
       {R"({"userName": "root"})", R"({"userName": "root", "password": 5})", "[]", "x"}) {
    store().writeNow("fallbackCameraLogin", partial);
    EXPECT_EQ(runTask(PH::getFallbackCameraLogin()).userName, "admin") << partial;
  }
  store().writeNow("fallbackCameraLogin", R"({"userName": "root", "password": "s3cret"})");
  login = runTask(PH::getFallbackCameraLogin());
  EXPECT_EQ(login.userName, "root");
  EXPECT_EQ(login.password, "s3cret");
}

TEST_F(PreferenceHelperTest, CredentialsLiveOnlyInMemory) {
  saveRecord(kMac, "admin", "camera-password-91");
  auto cached = runTask(PH::getCameraAuthorization(kMac));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->password, "camera-password-91");
  // The cache answers with the password while the row written by the same save doesn't contain it.
  EXPECT_EQ(store().read(kMac)->find("camera-password-91"), std::string::npos);

  restart();
  auto afterRestart = runTask(PH::getCameraAuthorization(kMac));
  ASSERT_TRUE(afterRestart);
  // The record survives the restart with its address, but the login comes back as empty strings,
  // not as a missing record.
  EXPECT_EQ(afterRestart->userName, "");
  EXPECT_EQ(afterRestart->password, "");
  EXPECT_EQ(afterRestart->ip, "10.0.0.5");

  CameraSettingUpdate login;
  login.username = "operator";
  login.password = "new-password-42";
  runTask(PH::saveCameraSetting(kMac, login));
  auto again = runTask(PH::getCameraAuthorization(kMac));
  // Compares pointers: saving a setting changes the cached object in place, so code already
  // holding the record sees the new login too.
  EXPECT_EQ(again, afterRestart);
  EXPECT_EQ(again->userName, "operator");
  std::string text = store().read(kMac).value();
  EXPECT_EQ(text.find("new-password-42"), std::string::npos);
  EXPECT_EQ(text.find("operator"), std::string::npos);
  // Apart from the login, the row is exactly the serialized device detail of the cached object.
  EXPECT_EQ(Json::parse(text), afterRestart->deviceDetail().toJson());
}

// Two reads of one uncached MAC that overlap both decode the text; the one that finishes second
// answers the record the first one cached, so nobody holds an instance the cache no longer shares.
TEST_F(PreferenceHelperTest, OverlappingReadsOfAnUncachedRecordShareOneInstance) {
  saveRecord(kMac);
  // Saving put the record in the cache. Without this both reads would be answered from there and
  // neither would decode anything.
  restart();
  asio::io_context& ctx = test::privateContext();
  std::shared_ptr<CameraAuthorization> first, second;
  asio::co_spawn(ctx, PH::getCameraAuthorization(kMac), [&](std::exception_ptr, auto r) { first = r; });
  asio::co_spawn(ctx, PH::getCameraAuthorization(kMac), [&](std::exception_ptr, auto r) { second = r; });
  ctx.run();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(CameraAuthManager::getCamera(kMac), first);
}

TEST_F(PreferenceHelperTest, UnreadableRecords) {
  // An empty row counts as no record and is passed over silently, unlike the malformed texts
  // below, which are reported on stderr.
  store().writeNow(kMac, "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(runTask(PH::getCameraAuthorization(kMac)), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Broken syntax, an array, a port given as a string, and an object with nothing but a host name.
  // A type mismatch in one field rejects the whole record.
  const std::string bad[] = {"{not json", "[1]", R"({"ipAddress": "m", "httpPort": "80"})",
                             R"({"hostName": "x"})"};
  for (const auto& text : bad) {
    store().writeNow(kMac, text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runTask(PH::getCameraAuthorization(kMac)), nullptr) << text;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Failed to parse camera auth for ") + kMac + ": "), std::string::npos)
        << err;
    // A failed read leaves the row as it was, so the data can still be recovered.
    EXPECT_EQ(store().read(kMac), text);

    testing::internal::CaptureStderr();
    try {
      // Without a readable record there is nothing to apply the port to. The call must throw
      // rather than build a new record over the unreadable text.
      runTask(PH::saveCameraSetting(kMac, httpPortUpdate(81)));
      ADD_FAILURE() << "saveCameraSetting succeeded without a record";
    } catch (const CustomError& e) {
      EXPECT_EQ(e.error, "No camera settings found");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(store().read(kMac), text);
  }
  EXPECT_THROW(runTask(PH::saveCameraSetting("absent", {})), CustomError);
}

TEST_F(PreferenceHelperTest, SaveCameraSettingAppliesFieldsInOrder) {
  saveRecord(kMac);
  CameraSettingUpdate all;
  all.ipAddress = "10.0.0.9";
  all.firmwareDownloadStatus = FirmwareDownloadStatus::downloaded;
  all.firmwareType = FirmwareType::scheduled;
  all.firmwareSkipVersion = "2.1";
  // The profile is an optional inside an optional: the outer one says whether to change it, the
  // inner one holds the new value or asks for it to be cleared.
  all.securityProfile = std::optional<std::string>("Strict");
  all.httpHttps = 1;
  all.httpPort = 8080;
  all.httpsPort = 8443;
  all.scheduledUpdateDateTime = "2030-01-02/03:04";
  all.cameraType = CameraType::onvif;
  runTask(PH::saveCameraSetting(kMac, all));
  Json j = stored(kMac);
  // The address is stored as "hostName". The "ipAddress" field of the JSON holds the MAC instead,
  // as the test of exact MACs shows.
  EXPECT_EQ(j["hostName"], "10.0.0.9");
  EXPECT_EQ(j["firmwareDownloadStatus"], "downloaded");
  EXPECT_EQ(j["firmwareType"], "scheduled");
  EXPECT_EQ(j["firmwareSkipVersion"], "2.1");
  EXPECT_EQ(j["securityProfile"], "Strict");
  EXPECT_EQ(j["httpOrhttps"], 1);
  EXPECT_EQ(j["httpPort"], 8080);
  EXPECT_EQ(j["httpsPort"], 8443);
  EXPECT_EQ(j["scheduledUpdateDateTime"], "2030-01-02/03:04");
  EXPECT_EQ(j["cameraType"], "onvif");

  // Unset fields leave the record alone; empty skip version, cleared profile and notStarted clear.
  CameraSettingUpdate clear;
  clear.firmwareSkipVersion = "";
  // Sets the outer optional to an empty inner one, which clears the profile. Assigning
  // std::nullopt would empty the outer one and leave "Strict" in place.
  clear.securityProfile = std::optional<std::string>{};
  // Also resets the firmware type and the scheduled date, which is why both are expected to be
  // null below though this update never mentions them.
  clear.firmwareDownloadStatus = FirmwareDownloadStatus::notStarted;
  runTask(PH::saveCameraSetting(kMac, clear));
  j = stored(kMac);
  for (const char* key : {"firmwareSkipVersion", "securityProfile", "firmwareDownloadStatus", "firmwareType",
                          "scheduledUpdateDateTime"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_EQ(j["httpPort"], 8080);
  EXPECT_EQ(j["cameraType"], "onvif");

  // notStarted is applied before the firmware type and date, so given values win.
  CameraSettingUpdate rearm;
  rearm.firmwareDownloadStatus = FirmwareDownloadStatus::notStarted;
  rearm.firmwareType = FirmwareType::updateNow;
  rearm.scheduledUpdateDateTime = "2031-05-06/07:08";
  runTask(PH::saveCameraSetting(kMac, rearm));
  j = stored(kMac);
  EXPECT_TRUE(j["firmwareDownloadStatus"].is_null());
  EXPECT_EQ(j["firmwareType"], "updateNow");
  EXPECT_EQ(j["scheduledUpdateDateTime"], "2031-05-06/07:08");

  CameraSettingUpdate unselect;
  // Stored as null rather than as a name of its own.
  unselect.firmwareType = FirmwareType::notSelected;
  runTask(PH::saveCameraSetting(kMac, unselect));
  EXPECT_TRUE(stored(kMac)["firmwareType"].is_null());
}

TEST_F(PreferenceHelperTest, AFailedWriteOfSaveCameraSettingReachesTheCaller) {
  saveRecord(kMac);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((paths::configDir() / "settings.db").c_str(), &h), SQLITE_OK);
  // The record already has a row, so saving it again is an update and hits the trigger. The
  // earlier insert had to come first.
  ASSERT_EQ(sqlite3_exec(h, "CREATE TRIGGER refuse BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'no'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  EXPECT_THROW(runTask(PH::saveCameraSetting(kMac, httpPortUpdate(81))), SettingsStoreError);
  // The port is still null in the store, so the refused write left the old text whole.
  EXPECT_TRUE(stored(kMac)["httpPort"].is_null());
}

TEST_F(PreferenceHelperTest, RecordsPerExactMacAndTheMacList) {
  // The two differ only in letter case and must stay separate cameras, in the rows, in the cache
  // and in the list.
  const std::string lowerMac = "aa:bb:cc:dd:ee:ff", upperMac = "AA:BB:CC:DD:EE:FF";
  saveRecord(lowerMac, "lower");
  saveRecord(upperMac, "upper");
  saveRecord(lowerMac, "lower");
  EXPECT_EQ(runTask(PH::getCameraAuthorization(lowerMac))->userName, "lower");
  EXPECT_EQ(runTask(PH::getCameraAuthorization(upperMac))->userName, "upper");
  EXPECT_EQ(stored(lowerMac)["ipAddress"], lowerMac);
  EXPECT_EQ(stored(upperMac)["ipAddress"], upperMac);
  // Three saves give two entries: a MAC already listed is not added again, and the first save
  // decides its place.
  EXPECT_EQ(store().read("macAddressKeys"), R"(["aa:bb:cc:dd:ee:ff","AA:BB:CC:DD:EE:FF"])");

  // Deleting removes the row, the cached object and the list entry together. A cached object left
  // behind would keep answering reads.
  runTask(PH::deleteCameraAuthorization(lowerMac));
  EXPECT_EQ(store().read(lowerMac), std::nullopt);
  EXPECT_EQ(CameraAuthManager::getCamera(lowerMac), nullptr);
  EXPECT_EQ(runTask(PH::getCameraAuthorization(lowerMac)), nullptr);
  EXPECT_EQ(store().read("macAddressKeys"), R"(["AA:BB:CC:DD:EE:FF"])");
  runTask(PH::deleteCameraAuthorization("00:00:00:00:00:00"));
  EXPECT_EQ(store().read("macAddressKeys"), R"(["AA:BB:CC:DD:EE:FF"])");

  runTask(PH::saveCameraAuthorization(nullptr));
  // Saving null adds nothing. The two rows are the upper-case record and the MAC list.
  EXPECT_EQ(store().readAll().size(), 2u);
}

}  // namespace
}  // namespace cvm
