// Firmware download from the fake download server and installation on the fake camera: the stored
// state, the notices, the image checked against its manifest, and what a failure leaves behind.
#include <openssl/evp.h>
#include "util/digest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/server/multipart.hpp"
#include "maintenance/camera_upload.hpp"
#include "maintenance/firmware_fixture.hpp"
#include "maintenance/maintenance_routes.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;

// A manually uploaded image is kept under this MAC without its colons, 020000007601.tar, a name
// that tests below spell out.
constexpr const char* kFirmwareMac = "02:00:00:00:76:01";
// The image holds a zero byte on purpose, so that code treating it as text would cut it. It is an
// array because sizeof then gives its full length.
const char kImageBytes[] = "FWIMG\x00\x01\x02 release 2.1.2";
// One is subtracted for the literal's terminating zero, which leaves 22 bytes. Built from the
// pointer alone, the string would end after "FWIMG".
const std::string kImage(kImageBytes, sizeof kImageBytes - 1);

// The download state a camera's download answers, or its failure's text.
Task<std::string> downloadState(std::string ip, std::string mac) {
  // The address and MAC are parameters by value and so belong to this coroutine; they stay valid
  // while the download is suspended, even when two run together.
  Result<FirmwareStatusText> r = co_await FirmwareUpgrade::downloadFirmware(ip, mac, std::string("3"));
  co_return r.isError() ? r.error() : r.value().firmwareDownloadStatus;
}

// A test publishes a manifest entry for the folder "3", calls the routes, and then compares four
// places: the cached image, the state in the record, the uploads at the camera and the notices on
// the channel.
class FirmwareDownload : public FirmwareCameraTest {
 protected:
  FirmwareDownload() : FirmwareCameraTest(kFirmwareMac) {
    registerFirmwareDownloadRoutes(table);
    server.put("/images/fw-2.1.2.tar", kImage);
  }

  // Without a digest the size is all that can expose a wrong image. Tests pass a wrong size or
  // digest to make the check fail while the served file stays the same.
  void publishImage(std::optional<std::string> sha256 = std::nullopt, std::int64_t size = std::int64_t(kImage.size())) {
    publish("3", firmwareEntry(server.base(), "7.2.1.2", "fw-2.1.2.tar", size, std::move(sha256)));
    manifest("3", true);
  }
  std::string all() const { return "ipaddress=" + address + "&mac=" + kFirmwareMac + "&pgc=3"; }
  // An empty state means that nothing is under way. The record must exist, as the pointer is used
  // unchecked.
  std::optional<std::string> stored() { return record(kFirmwareMac)->firmwareDownloadStatus; }
  fs::path image() const { return folder("3") / "fw-2.1.2.tar"; }
  // Pre-flight requests without a login are included, so one installation shows up as two entries.
  std::vector<RecordedRequest> uploads() const {
    std::vector<RecordedRequest> out;
    for (auto& r : camera.requests())
      if (r.target.starts_with("/kAPI/firmwareupgrade.cgi")) out.push_back(r);
    return out;
  }

  // A manual upload of `bytes` for the camera through /api/upload.
  Request uploadRequest(const std::string& bytes) const {
    // The boundary in the Content-Type header and the one given to multipartFileBody must be the
    // same, or the body cannot be split into parts.
    Request r;
    r.method = "POST";
    r.setTarget("/api/upload?ipaddress=" + address + "&mac=" + kFirmwareMac);
    r.headers.add("Content-Type", "multipart/form-data; boundary=B0");
    r.body = multipartFileBody("B0", "file", std::string("fw.tar"), bytes);
    return r;
  }
  Reply dispatch(Request r) {
    // The request is passed by value into the coroutine's frame. The table may be a reference
    // because onLoop returns after the coroutine has ended.
    return loop.onLoop([](const RouteTable& t, Request r) -> Task<Reply> { co_return co_await t.dispatch(r); }(table, r));
  }

  // Declared before recordWaits, which refers to it: members are built in this order and destroyed
  // in reverse, so the list outlives its user.
  std::vector<std::chrono::milliseconds> waits;
  RecordedWaits recordWaits{waits};
};

TEST_F(FirmwareDownload, DownloadsOnceThenInstallsWithNotices) {
  publishImage(sha256Hex(kImage));
  EXPECT_EQ(get("downloadFirmwareFile", all()).body, R"({"status":true,"firmwareDownloadStatus":"downloaded"})");
  EXPECT_EQ(slurp(image()), kImage);
  EXPECT_EQ(stored(), "downloaded");

  // Cached: nothing fetched, the stored state unchanged.
  record(kFirmwareMac)->firmwareDownloadStatus = "installing";
  // Clearing the list makes the check below prove that the cached image was used.
  server.clearRequested();
  EXPECT_EQ(get("downloadFirmwareFile", all()).body, R"({"status":true,"firmwareDownloadStatus":"downloaded"})");
  EXPECT_TRUE(server.requested().empty());
  // The answer names the state of the image, while the record keeps "installing": a cached
  // download must not overwrite the state of work in progress.
  EXPECT_EQ(stored(), "installing");

  // Set ahead of the installation, because the fixture notes the waits and the version is asked
  // for right after them. 8.3.2.1.2 counts as release 2.1.2.
  camera.set("System.Version.Firmware", "8.3.2.1.2");  // what the camera reports after the installation
  Reply installed = get("installFirmware", all());
  EXPECT_EQ(installed.body, R"({"status":true,"firmwareDownloadStatus":"OK\n"})");
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);  // pre-flight without a login (challenged), then the upload with Digest
  EXPECT_FALSE(sent[0].headers.has("Authorization"));
  EXPECT_TRUE(sent[1].headers.get("Authorization")->starts_with("Digest "));
  // Taken from the second request, which carries the file. The image is compared byte for byte,
  // including its zero byte.
  auto parts = parseMultipart(std::string(*sent[1].headers.get("Content-Type")), sent[1].body);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename, "fw-2.1.2.tar");
  EXPECT_EQ(parts[0].data, kImage);
  // One wait of 300 seconds and no further one: the first question after it already brings the new
  // version.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{300s});
  // An ASSERT, as both notices are indexed below.
  ASSERT_EQ(channel->texts.size(), 2u);
  EXPECT_EQ(keysOf(Json::parse(channel->texts[0])),
            (std::vector<std::string>{"macAddress", "ipAddress", "type", "System.FriendlyName", "System.ModelName",
                                      "System.Version.Firmware", "status", "message"}));
  EXPECT_EQ(Json::parse(channel->texts[1])["status"], "completed");
  EXPECT_EQ(stored(), std::nullopt);
}

// Whatever goes wrong, no image is left and the state returns to notStarted.
TEST_F(FirmwareDownload, AFailedDownloadLeavesNothing) {
  // `error` is the start of the expected text after the common prefix. Where it is empty, the
  // prefix alone is checked.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // The image has 22 bytes. "short" promises 27, so the finished file is too small; "longer"
  // promises 21, so the server sends more than announced. "digest" keeps the size right and lets
  // the SHA-256 fail.
  const std::vector<Case> cases = {
      {"404", [&] { publishImage(); server.put("/images/fw-2.1.2.tar", "no", 404); }, "firmware file not downloaded"},
      {"cut", [&] { publishImage(); server.drop("/images/fw-2.1.2.tar"); }, ""},
      {"short", [&] { publishImage(std::nullopt, kImage.size() + 5); },
       "firmware file does not match its manifest: " + std::to_string(kImage.size()) + " bytes, expected " +
           std::to_string(kImage.size() + 5)},
      {"digest", [&] { publishImage(std::string(64, '0')); }, "firmware file does not match its manifest: SHA-256 differs"},
      {"longer", [&] { publishImage(std::nullopt, kImage.size() - 1); }, ""},
  };
  for (const auto& c : cases) {
    // An earlier row leaves a 404 or a dropped connection on the server, so the whole image is put
    // back before the row arranges its own failure.
    server.put("/images/fw-2.1.2.tar", kImage);
    c.arrange();
    Reply r = get("downloadFirmwareFile", all());
    EXPECT_EQ(r.status, 500u) << c.name;
    const std::string error = Json::parse(r.body)["error"];
    EXPECT_TRUE(error.starts_with("Invalid data format: " + c.error)) << c.name << ": " << error;
    // The list names what belongs to the manifest and nothing else, so a partial file under a
    // temporary name would be noticed too.
    EXPECT_EQ(files("3"), (std::vector<std::string>{"*.json", "firmware.pem", "manifest.sig"})) << c.name;
    EXPECT_EQ(stored(), std::nullopt) << c.name;
  }
}

TEST_F(FirmwareDownload, CamerasDownloadingAtOnceFetchTheImageOnce) {
  publishImage();
  const std::string other = "02:00:00:00:76:02";
  // A second record at the same address is enough, since the state is kept per MAC.
  storeRecord(other, address);
  server.clearRequested();
  // The lambda takes its strings by value and captures nothing, so they stay in the coroutine's
  // frame while both downloads run.
  const auto [first, second] = loop.onLoop([](std::string ip, std::string a, std::string b) -> Task<std::tuple<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator starts both and waits for both, so the second begins while the first is
    // still fetching. Awaiting them one after the other would merely test the cache.
    co_return co_await (downloadState(ip, a) && downloadState(ip, b));
  }(address, kFirmwareMac, other));
  EXPECT_EQ(first, "downloaded");
  EXPECT_EQ(second, "downloaded");
  // The list holds one entry: the second camera shares the running fetch instead of starting its
  // own.
  EXPECT_EQ(server.requested(), std::vector<std::string>{"/images/fw-2.1.2.tar"});
  // The state must reach the record of the camera that waited as well as that of the one whose
  // request fetched the image.
  EXPECT_EQ(record(other)->firmwareDownloadStatus, "downloaded");
  EXPECT_EQ(slurp(image()), kImage);
}

TEST_F(FirmwareDownload, AnImageMustBeOnTheDownloadServerWithAPlainName) {
  // The first two name another server. The rest are on the download server but end without a name,
  // in "..", in a .json name, or in a name with an encoded blank and a backslash. The name becomes
  // a file name in the cache folder, so such names could leave the folder or clash with a
  // manifest.
  for (const std::string& url : std::vector<std::string>{"http://localhost:1/images/fw.tar", "https://127.0.0.2:1/images/fw.tar",
                                server.base() + "/images/", server.base() + "/images/..", server.base() + "/a.json",
                                server.base() + "/images/a%20b\\c"}) {
    Json entry = firmwareEntry(server.base(), "7.2.1.2", "x", 5);
    entry["firmware"] = url;
    publish("3", entry);
    manifest("3", true);
    Reply r = get("downloadFirmwareFile", all());
    EXPECT_EQ(r.status, 500u) << url;
    // The refusal must come before any file is created.
    EXPECT_EQ(files("3"), (std::vector<std::string>{"*.json", "firmware.pem", "manifest.sig"})) << url;
  }
  EXPECT_TRUE(uploads().empty());
}

// What a download of the camera asked for during an installation's wait answered, the image gone
// from the cache meanwhile (as when a newer one is offered).
std::string askedDuringWait;
// A sleep function receives the duration alone, so the test hands the address and the image's path
// over through these variables and must set them before it starts the installation.
std::string askedAt;
fs::path imageDuringWait;
// Stands in for the installation's wait. The image is removed first because a cached one would be
// answered with "downloaded", as an earlier test shows, and the question whether running work
// blocks a download would not be reached.
Task<void> askForDownloadDuringWait(std::chrono::milliseconds) {
  fs::remove(imageDuringWait);
  askedDuringWait = co_await downloadState(askedAt, kFirmwareMac);
}

// A download or an installation that the program's end cut short leaves its state in the record
// (the program was killed): that state blocks nothing, and the camera is given the next image. Work
// that runs in this program does block a second download.
TEST_F(FirmwareDownload, WorkCutByTheProgramsEndIsDoneAgain) {
  publishImage();
  camera.set("System.Version.Firmware", "8.3.2.1.2");  // what the camera reports after the installation
  // For each state left behind, a plain download and then a combined download and installation
  // must go through as if the record were empty.
  for (const char* left : {"progress", "uploading", "installing"}) {
    // The overload with an error code does not throw, so it does not matter whether an image is
    // there in a given round.
    std::error_code ignored;
    fs::remove(image(), ignored);
    record(kFirmwareMac)->firmwareDownloadStatus = left;
    EXPECT_EQ(get("downloadFirmwareFile", all()).body, R"({"status":true,"firmwareDownloadStatus":"downloaded"})") << left;

    // The call above fetched the image again. It is removed so that downloadAndInstall has to
    // fetch as well.
    fs::remove(image(), ignored);
    record(kFirmwareMac)->firmwareDownloadStatus = left;
    camera.clearRequests();
    Reply both = get("downloadAndInstall", all());
    EXPECT_EQ(both.status, 200u) << left << ": " << both.body;
    // An ASSERT guards the back() calls below, which need at least one upload.
    ASSERT_FALSE(uploads().empty()) << left;
    auto parts = parseMultipart(std::string(*uploads().back().headers.get("Content-Type")), uploads().back().body);
    ASSERT_EQ(parts.size(), 1u) << left;
    EXPECT_EQ(parts[0].data, kImage) << left;
    EXPECT_EQ(stored(), std::nullopt) << left;
  }

  askedAt = address;
  imageDuringWait = image();
  // Now the work is live: the download is asked for from inside the installation's own wait.
  setSleepFunction(askForDownloadDuringWait);
  EXPECT_EQ(get("downloadAndInstall", all()).status, 200u);
  // The word in the record is the same "installing" that blocked nothing above. The record alone
  // therefore cannot decide; what counts is whether the work runs in this program.
  EXPECT_EQ(askedDuringWait, "installing");
}

TEST_F(FirmwareDownload, AnImageThatNoLongerMatchesItsManifestIsNotInstalled) {
  publishImage();
  get("downloadFirmwareFile", all());
  // No digest was published here, so it is the eight added bytes, 30 instead of 22, that give the
  // change away.
  std::ofstream(image(), std::ios::binary | std::ios::app) << "tampered";
  Reply r = get("installFirmware", all());
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(uploads().empty());
  // The bad image is removed from the cache, so that a later download fetches a fresh one instead
  // of finding it again.
  EXPECT_FALSE(fs::exists(image()));

  // With a digest: an image that was installed once and then changed in place, its size kept, is
  // checked again.
  publishImage(sha256Hex(kImage));
  get("downloadFirmwareFile", all());
  camera.set("System.Version.Firmware", "8.3.2.1.2");
  EXPECT_EQ(get("installFirmware", all()).status, 200u);
  // The successful installation has already left its requests in the list, so the check below
  // compares counts instead of expecting an empty list.
  const std::size_t sent = uploads().size();
  {
    // Opening for both reading and writing keeps the contents; writing alone would truncate the
    // file. The first byte turns from F into X and the size stays 22, so the digest alone can
    // tell. An earlier successful check must not stand in for a new one.
    std::fstream f(image(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(0);
    f.put('X');
  }
  EXPECT_EQ(get("installFirmware", all()).status, 500u);
  EXPECT_EQ(uploads().size(), sent);
  EXPECT_FALSE(fs::exists(image()));
}

// After the installation's wait the camera is asked for its version until it answers, every 15 s and
// 20 times at most (it may still be restarting); only the new version completes the installation.
TEST_F(FirmwareDownload, TheInstallationIsConfirmedOnceTheCameraAnswersAgain) {
  publishImage();
  get("downloadFirmwareFile", all());
  const std::string installed = R"({"status":true,"firmwareDownloadStatus":"OK\n"})";
  // `reasks` counts the 15-second waits after the long one. With 4 unanswered asks the question
  // after the fourth short wait succeeds, one minute in. With 1000 the limit ends it: 20 waits of
  // 15 seconds make the 5 minutes in the error text.
  struct Case {
    const char* name;
    int unanswered;           // asks after the wait that the camera does not answer
    std::string versionThen;  // what it reports once it answers
    std::string reply;
    int reasks;
    const char* lastNotice;
  };
  const std::vector<Case> cases = {
      {"answers at once", 0, "8.3.2.1.2", installed, 0, "completed"},
      {"answers a minute later", 4, "8.3.2.1.2", installed, 4, "completed"},
      {"answers with the old version", 2, "8.3.2.1.0",
       R"({"status":false,"error":"Invalid data format: the camera reports firmware 8.3.2.1.0 after the installation, not 2.1.2"})",
       2, "failed"},
      {"does not answer", 1000, "8.3.2.1.2",
       R"({"status":false,"error":"Invalid data format: the camera did not report its firmware version in the 5 minutes after the installation's wait"})",
       20, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row may have left a fault, the new version, notices and waits behind; all are reset
    // so that each row counts from zero.
    camera.clearFaults();
    camera.set("System.Version.Firmware", "8.3.2.1.0");
    channel->clear();
    waits.clear();
    int asked = 0;
    // The sleep function plays the camera's restart. The 300-second wait installs the row's
    // version and, if asked to, makes the camera unreachable for settings; each later wait counts
    // one ask, and the one that reaches `unanswered` clears the fault. No time passes in reality.
    setSleepFunction([&](std::chrono::milliseconds d) -> Task<void> {
      waits.push_back(d);
      if (d == 300s) {
        camera.set("System.Version.Firmware", c.versionThen);
        if (c.unanswered > 0) camera.setFault("/kAPI/element.cgi", Fault{.status = 503});
      } else if (++asked == c.unanswered) {
        camera.clearFaults();
      }
      co_return;
    });
    EXPECT_EQ(get("installFirmware", all()).body, c.reply);
    std::vector<std::chrono::milliseconds> expected{300s};
    // For the row with 4 asks the list becomes 300 s followed by four times 15 s. Comparing it
    // whole also checks that the asking stops once the version is there.
    expected.insert(expected.end(), std::size_t(c.reasks), 15s);
    EXPECT_EQ(waits, expected);
    const auto notices = channel->snapshot();
    ASSERT_FALSE(notices.empty());
    // The last notice tells the user how it ended, so a wrong or absent version must not be
    // announced as completed.
    EXPECT_EQ(Json::parse(notices.back())["status"], c.lastNotice);
    EXPECT_EQ(stored(), std::nullopt);
  }
  // The lambda holds references to locals of this test and must not stay installed after they are
  // gone.
  setSleepFunction({});
}

// A second upload for the camera while the first is still installing is refused before anything is
// written: the camera is sent the first file alone, whole, and the kept file is the first. Once the
// first has ended, the camera takes uploads again.
TEST_F(FirmwareDownload, ASecondManualUploadWhileOneRunsIsRefused) {
  camera.set("System.Version.Firmware", "8.3.2.1.2");
  // Differs from kImage in length and content, so a mixed or overwritten file would show in the
  // comparisons below.
  const std::string second(4096, 'B');
  Reply during;
  bool sentAgain = false;
  // The second upload is sent from inside the first one's wait, which is the moment when the first
  // is surely still running.
  setSleepFunction([&](std::chrono::milliseconds d) -> Task<void> {
    // The flag lets this happen once. Otherwise the later upload, which waits 300 seconds too,
    // would send yet another. Because of the || the flag is left alone for waits of another
    // length.
    if (d != 300s || std::exchange(sentAgain, true)) co_return;
    Request again = uploadRequest(second);
    // Awaited directly, since this code already runs on the loop; dispatch() would block the
    // loop's thread while waiting for that same thread.
    during = co_await table.dispatch(again);
  });
  Reply first = dispatch(uploadRequest(kImage));
  EXPECT_EQ(first.body, R"({"status":true,"firmwareDownloadStatus":"OK\n"})");
  EXPECT_EQ(during.status, 404u);
  EXPECT_EQ(during.body, FirmwareUpgrade::kUploadRunning);
  std::vector<std::string> sentFiles;
  // The pre-flight request has no body and is passed over, so the list holds the files that really
  // reached the camera.
  for (const auto& r : uploads())
    if (!r.body.empty())
      for (const auto& part : parseMultipart(std::string(*r.headers.get("Content-Type")), r.body))
        sentFiles.push_back(part.data);
  EXPECT_EQ(sentFiles, std::vector<std::string>{kImage});
  const fs::path kept = home.path() / "firmware" / "020000007601.tar";
  EXPECT_EQ(slurp(kept), kImage);

  // The mark of a running upload has to be taken back at the end of the first, or the camera would
  // refuse uploads from then on. The kept file is then replaced.
  EXPECT_EQ(dispatch(uploadRequest(second)).status, 200u);
  EXPECT_EQ(slurp(kept), second);
  // Each upload was written to a file of its own and put in place: nothing else is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(kept.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"020000007601.tar"});
}

// The camera answers with status 200 in both rows, so the refusal has to be read from the body.
// The second one contains "OK" but is no success, which rules out a mere search for that word.
TEST_F(FirmwareDownload, CameraRefusalsReturnToNotStarted) {
  publishImage();
  get("downloadFirmwareFile", all());
  for (const char* body : {"busy\n", "Error 500: OK not\n"}) {
    camera.setCanned("/kAPI/firmwareupgrade.cgi", Reply::text(200, body, "text/plain"));
    Reply r = get("installFirmware", all());
    // The body is passed on whole, with its line end.
    EXPECT_EQ(Json::parse(r.body)["error"], std::string("Invalid data format: ") + body);
    EXPECT_EQ(stored(), std::nullopt);
  }
  // No notice goes out for an installation that the camera refused from the start.
  EXPECT_TRUE(channel->texts.empty());
}

TEST_F(FirmwareDownload, ParametersStateAndReset) {
  // Each row gives the route, its query and the exact reply. The row with complete parameters for
  // downloadFirmwareFile fails on the manifest because this test publishes none, so it must stay
  // without publishImage().
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"downloadFirmwareFile", "mac=x&pgc=3", R"({"status":false,"error":"Invalid data format: Invalid param for download Firmware"})"},
      {"installFirmware", "mac=x&ipaddress=1.2.3.4", R"({"status":false,"error":"Invalid parameter"})"},
      {"resetFirmwareDownloadStatus", "mac=x&ipaddress=1.2.3.4", R"({"status":false,"error":"Invalid parameter"})"},
      {"downloadAndInstall", "mac=m&pgc=3",
       R"({"status":false,"error":"Invalid data format: invalide param ipaddress:null mac:m pgc:3"})"},
      {"installStatus", "", R"({"status":false,"error":"Invalid data format: mac id is not available"})"},
      {"installStatus", "mac=02:00:00:00:00:99", R"({"status":false,"error":"Invalid data format: Data is not available"})"},
      {"downloadFirmwareFile", all(), R"({"status":false,"error":"Invalid data format: manifest file not in inside the 3 folder"})"},
      {"resetFirmwareDownloadStatus", "ipaddress=1.2.3.4&mac=02:00:00:00:00:99&pgc=3",
       R"({"status":false,"error":"Invalid data format: No camera settings found"})"},
  };
  for (const auto& [path, query, body] : cases) {
    Reply r = get(path, query);
    EXPECT_EQ(r.status, 500u) << path << "?" << query;
    EXPECT_EQ(r.body, body) << path << "?" << query;
  }
  // The record is shared: changes made through this pointer are what the routes see below.
  auto rec = record(kFirmwareMac);
  rec->firmwareDownloadStatus = "installing";
  rec->firmwareType = "scheduled";
  rec->scheduledUpdateDateTime = "2030-01-01/10:00";
  // Fields that hold nothing are reported as null and not left out.
  EXPECT_EQ(get("installStatus", std::string("mac=") + kFirmwareMac).body,
            R"({"status":true,"firmwareType":"scheduled","firmwareDownloadStatus":"installing","firmwareSkipVersion":null,"autoUpdate":null,"weeklyCheckUpdate":null})");
  EXPECT_EQ(get("resetFirmwareDownloadStatus", all()).body, R"({"status":true})");
  // The reset clears the type and the schedule together with the state, so no scheduled
  // installation remains in the record.
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(record(kFirmwareMac)->firmwareType, std::nullopt);
  EXPECT_EQ(record(kFirmwareMac)->scheduledUpdateDateTime, std::nullopt);
}

// The manual way needs no manifest: none is published here, and the uploaded bytes are kept and
// sent on as they are.
TEST_F(FirmwareDownload, ManualKapiUpload) {
  Request r;
  r.method = "POST";
  r.setTarget("/api/upload?ipaddress=" + address);
  Reply noMac = loop.onLoop([](const RouteTable& t, Request r) -> Task<Reply> { co_return co_await t.dispatch(r); }(table, r));
  // This route answers a failure with 404 and plain text, unlike the JSON errors with status 500
  // of the other firmware routes.
  EXPECT_EQ(noMac.status, 404u);
  EXPECT_EQ(noMac.body, "Exception: All params are mandatory");

  // The same request is completed with the MAC and a file, now that the parameter check has been
  // seen to fail without them.
  r.setTarget("/api/upload?ipaddress=" + address + "&mac=" + kFirmwareMac);
  r.headers.add("Content-Type", "multipart/form-data; boundary=B0");
  r.body = multipartFileBody("B0", "file", std::string("fw.tar"), kImage);
  Reply ok = loop.onLoop([](const RouteTable& t, Request r) -> Task<Reply> { co_return co_await t.dispatch(r); }(table, r));
  EXPECT_EQ(ok.body, R"({"status":true,"firmwareDownloadStatus":"OK\n"})");
  EXPECT_EQ(slurp(home.path() / "firmware" / "020000007601.tar"), kImage);
  // The camera is told the name of the kept file, made from the MAC, and not the "fw.tar" that the
  // client gave.
  EXPECT_EQ(uploads().back().headers.get("name"), "020000007601.tar");
}

}  // namespace
}  // namespace cvm::test
