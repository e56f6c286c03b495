// Firmware manifests from a fake download server over validated TLS, signed with a maker key made at
// test time; version comparison; the tool's half of the firmware detail.
#include "maintenance/firmware_fixture.hpp"

namespace cvm::test {
namespace {

// Group 3's manifest as the downloader requests it; a reply put here directly replaces the
// manifest without signing anything, which the 404 case needs.
const std::string kManifestPath = "/Corvane/3/manifest/manifest.json";

class FirmwareManifest : public FirmwareTest {
 protected:
  // No test here puts the image on the server, so the size 10 only has to come back from the
  // manifest unchanged.
  Json entry(const std::string& version = "7.2.1.2") { return firmwareEntry(server.base(), version, "fw-2.1.2.tar", 10); }
  // Runs the call on the loop thread and blocks until it answers. Leaving out `check` passes no
  // value at all, which is distinct from passing "no".
  Json detail(const std::string& mac, std::optional<std::string> version, std::optional<std::string> check = {}) {
    return loop.onLoop(FirmwareUpgrade::_getToolManagedFirmwareDetail(mac, std::move(version), std::move(check)));
  }
};

// The failing cases run first, while no verified manifest is stored, so whatever a refused fetch
// left behind would show up in the folder listing.
TEST_F(FirmwareManifest, OnlyAVerifiedManifestIsKept) {
  const std::string good = Json::array({entry()}).dump();
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string failure;
  };
  // The first three must fail at the signature. "changed byte" keeps the length and turns the
  // closing "}]" into "x]". "not an array" strips the outer brackets but is signed properly, so it
  // gets past the signature and fails on its shape, as "empty" does.
  const std::vector<Case> cases = {
      {"changed byte", [&] { server.publishManifest("3", good, good.substr(0, good.size() - 2) + "x]"); },
       "Manifest signature verification failed"},
      {"other key", [&] { server.publishManifest("3", good, "", true); }, "Manifest signature verification failed"},
      {"PKCS#1 v1.5", [&] { server.publishManifest("3", good, "", false, true); }, "Manifest signature verification failed"},
      {"no manifest", [&] { server.put(kManifestPath, "gone", 404); }, "Failed to manifest file. Status code: 404"},
      {"not an array", [&] { server.publishManifest("3", good.substr(1, good.size() - 2)); }, "the manifest is not a JSON array"},
      {"empty", [&] { server.publishManifest("3", "[]"); }, "no element"},
  };
  for (const auto& c : cases) {
    c.publish();
    // Forced, so that a stored manifest could not answer in place of the server.
    EXPECT_EQ(manifestFailure("3", true), c.failure) << c.name;
    // The maker's key may stay after a refusal; the manifest and its signature may not.
    EXPECT_EQ(files("3"), (std::vector<std::string>{"firmware.pem"})) << c.name;
  }
  server.publishManifest("3", good);
  FirmwareModel m = manifest("3");
  EXPECT_EQ(m.version, "7.2.1.2");
  EXPECT_EQ(m.update_size, 10);
  // The entry has no sha256, so toJson() must leave the key out rather than write null, and must
  // not add the timestamp.
  EXPECT_EQ(m.toJson(), entry());
  EXPECT_EQ(files("3"), (std::vector<std::string>{"*.json", "firmware.pem", "manifest.sig"}));
  EXPECT_TRUE(fs::exists(folder("3") / (m.timestamp + ".json")));
  // The stored bytes must equal the published ones: the signature covers bytes, and a manifest
  // parsed and written again might no longer match it.
  EXPECT_EQ(slurp(folder("3") / (m.timestamp + ".json")), good);
}

TEST_F(FirmwareManifest, CachedManifestIsReadWithoutARequestAndAForcedFetchReplacesIt) {
  publish("3", entry());
  const std::string first = manifest("3").timestamp;
  server.clearRequested();
  EXPECT_EQ(manifest("3").version, "7.2.1.2");
  EXPECT_TRUE(server.requested().empty());

  // A refresh that does not verify leaves the verified one in place.
  server.publishManifest("3", Json::array({entry("7.2.1.9")}).dump(), "", true);
  EXPECT_EQ(manifestFailure("3", true), "Manifest signature verification failed");
  // Not forced, so this reads the stored copy; the same timestamp shows that the refused refresh
  // did not replace it.
  EXPECT_EQ(manifest("3").timestamp, first);

  // A verified refresh removes other manifests and signatures from the folder, whatever their
  // names, but keeps a downloaded image. The single "*.json" expected below shows that both
  // stray.json and the first manifest are gone.
  std::ofstream(folder("3") / "stray.json") << "[]";
  std::ofstream(folder("3") / "old.sig") << "x";
  std::ofstream(folder("3") / "fw-2.1.2.tar") << "image";
  publish("3", entry("7.2.1.9"));
  FirmwareModel fresh = manifest("3", true);
  EXPECT_EQ(fresh.version, "7.2.1.9");
  EXPECT_NE(fresh.timestamp, first);
  EXPECT_EQ(files("3"), (std::vector<std::string>{"*.json", "firmware.pem", "fw-2.1.2.tar", "manifest.sig"}));
}

// The code becomes a folder name and part of a URL, so separators, dot names and characters with a
// meaning in URLs are refused before a folder is made or a request sent. The path builder refuses
// them by itself too.
TEST_F(FirmwareManifest, RefusedProductGroupsTouchNothing) {
  for (const char* pgc : {"", ".", "..", "a\\b", "a/b", "a:b", "a&b", "a%b", "a b", "a\"b"}) {
    EXPECT_EQ(manifestFailure(pgc), "Invalid product group code") << pgc;
    EXPECT_THROW(FirmwareUpgrade::_getManifestPath(pgc), CustomError) << pgc;
  }
  EXPECT_FALSE(fs::exists(home.path() / "firmware"));
  EXPECT_TRUE(server.requested().empty());
}

TEST(FirmwareVersions, Comparison) {
  // True means newer, false the same or older, and no value not comparable. Parts compare as
  // numbers: 2.10 is above 2.9, though as text it would sort below. An offer that only adds a part
  // (2.1 to 2.1.0) is no update; one that runs out of parts while still equal (2.1.0 to 2.1) gives
  // no answer.
  const std::tuple<const char*, const char*, std::optional<bool>> cases[] = {
      {"2.1.0", "2.1.2", true}, {"2.1.2", "2.1.0", false},      {"2.1", "2.1.0", false},
      {"2.1.0", "2.1", std::nullopt}, {"2.x", "2.1", std::nullopt}, {"2.1.0", "2.1.0", false},
      {"2.10", "2.9", false},   {"", "1", std::nullopt},         {"3.0", "2.9.9", false}};
  for (const auto& [older, newer, expected] : cases)
    EXPECT_EQ(FirmwareUpgrade::_canUpdate(older, newer), expected) << older << " vs " << newer;
}

TEST(FirmwareVersions, Trimming) {
  // A camera's version loses its two leading parts and, if present, "dev" with the two parts after
  // it. 8.3.dev.5.9 therefore leaves an empty string, while 8.3.dev.5 is one part short and
  // throws. A manifest's version loses only its first part.
  EXPECT_EQ(FirmwareUpgrade::_trimOldVersion("8.3.2.1.0"), "2.1.0");
  EXPECT_EQ(FirmwareUpgrade::_trimOldVersion("8.3.2.1.2.dev.5.9"), "2.1.2");
  EXPECT_EQ(FirmwareUpgrade::_trimOldVersion("8.3.dev.5.9"), "");
  EXPECT_THROW(FirmwareUpgrade::_trimOldVersion("8.3.dev.5"), CustomError);
  EXPECT_EQ(FirmwareUpgrade::_trimNewVersion("7.2.1.2"), "2.1.2");
}

TEST_F(FirmwareManifest, ToolManagedDetail) {
  const std::string mac = "02:00:00:00:75:01";
  storeRecord(mac);
  publish("3", entry());
  Json d = detail(mac, "8.3.2.1.0");
  // The expected names are not in alphabetical order, so the order of the keys is checked as well.
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"pgc", "oldVersion", "newVersion", "canUpdate", "timestamp", "firmwareType",
                                                 "firmwareDownloadStatus", "firmwareSkipVersion", "autoUpdate",
                                                 "weeklyCheckUpdate", "scheduledUpdateDateTime"}));
  // Taken from the second part of the camera's version: 8.3.2.1.0 gives group 3 and version 2.1.0.
  EXPECT_EQ(d["pgc"], "3");
  EXPECT_EQ(d["oldVersion"], "2.1.0");
  EXPECT_EQ(d["newVersion"], "2.1.2");
  EXPECT_EQ(d["canUpdate"], true);

  EXPECT_EQ(detail(mac, "8.3"), (Json{{"error", "Current firmware version is not valid format"}}));
  EXPECT_EQ(detail(mac, std::nullopt), (Json{{"error", "Current version not available"}}));
  // This version trims to an empty string, which cannot be compared: canUpdate is null, but the
  // detail is still given. The next one makes the trimming throw, and that reaches the caller as
  // an error object, not as an exception.
  EXPECT_EQ(detail(mac, "8.3.dev.5.9")["canUpdate"], nullptr);
  EXPECT_TRUE(detail(mac, "8.3.dev.5").contains("error"));
  EXPECT_EQ(detail(mac, "8.a/b.1"), (Json{{"error", "Invalid product group code"}}));
}

// Reading the detail clears a stored download state and schedule when nothing newer is offered, or
// when an installation was under way; a skipped version older than the offer no longer holds.
TEST_F(FirmwareManifest, DetailClearsStaleStateAndLiftsAnOlderSkip) {
  const std::string mac = "02:00:00:00:75:02";
  storeRecord(mac);
  publish("3", entry());
  // Changes the stored record in place, without a save. Each case needs both fields set afresh,
  // since the one before may have cleared them.
  const auto set = [&](std::string status) {
    auto r = record(mac);
    r->firmwareDownloadStatus = std::move(status);
    r->scheduledUpdateDateTime = "2030-01-01/10:00";
  };
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"8.3.2.1.2", "downloaded", true},   // not newer
      {"8.3.2.1.0", "installing", true},   // newer, but installing
      {"8.3.2.1.0", "downloaded", false},  // newer: kept
  };
  for (const auto& [version, status, cleared] : cases) {
    set(status);
    Json d = detail(mac, version);
    EXPECT_EQ(d["firmwareDownloadStatus"], cleared ? Json(nullptr) : Json(status)) << version << " " << status;
    EXPECT_EQ(d["scheduledUpdateDateTime"], cleared ? Json(nullptr) : Json("2030-01-01/10:00")) << version;
    // The stored record must change too, not just the answer.
    EXPECT_EQ(record(mac)->firmwareDownloadStatus.has_value(), !cleared);
  }

  // The skipped version is in trimmed form. 2.1.1 is below the offered 2.1.2, so the skip is
  // lifted and the type becomes updateNow; a skip of 2.1.2 itself, further down, still holds.
  record(mac)->firmwareSkipVersion = "2.1.1";
  record(mac)->firmwareType = "skipVersion";
  Json d = detail(mac, "8.3.2.1.0");
  EXPECT_EQ(d["firmwareType"], "updateNow");
  EXPECT_EQ(d["firmwareSkipVersion"], nullptr);

  record(mac)->firmwareSkipVersion = "2.1.2";
  record(mac)->firmwareType = "skipVersion";
  EXPECT_EQ(detail(mac, "8.3.2.1.0")["firmwareType"], "skipVersion");
}

TEST_F(FirmwareManifest, CheckUpdateYesFetchesAgain) {
  const std::string mac = "02:00:00:00:75:03";
  storeRecord(mac);
  publish("3", entry());
  detail(mac, "8.3.2.1.0");
  publish("3", entry("7.2.1.5"));
  EXPECT_EQ(detail(mac, "8.3.2.1.0", "no")["newVersion"], "2.1.2");
  EXPECT_EQ(detail(mac, "8.3.2.1.0", "yes")["newVersion"], "2.1.5");
}

}  // namespace
}  // namespace cvm::test
