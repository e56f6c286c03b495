// The ONVIF firmware upload: the camera's upload address, the manual upload and its installation.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/server/multipart.hpp"
#include "onvif/onvif_fixture.hpp"
#include "platform/paths.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;

// Each test starts with an upload route on the fake camera, a recording notice channel and a
// stored login. The requests made by upload() carry no user or password in their query, so the
// login has to come from that stored record.
class FirmwareUploadTest : public OnvifTest {
 protected:
  void SetUp() override {
    OnvifTest::SetUp();
    camera.setAuth(FakeAuth::digest);
    camera.route("/firmware/upload", [](const Request&) -> Task<Reply> {
      co_return Reply::text(200, "Upload OK, installing");
    }, true);
    channel = std::make_shared<RecordingChannel>();
    WebSocketManager::instance().initialize(channel);
    storeCamera();
  }

  // The default boundary B0 has to match the one form() writes. Passing another type sends a body
  // that is not multipart.
  Reply upload(const std::string& body, const std::string& type = "multipart/form-data; boundary=B0") {
    Headers h;
    h.add("Content-Type", type);
    return call("POST", q("uploadFirmwareUpgrade"), body, h);
  }
  static std::string form(const std::string& field, const std::string& bytes) {
    return "--B0\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"fw.tar\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--B0--\r\n";
  }
  // The same fake camera also answers the ONVIF requests, so the recorded list is narrowed to the
  // firmware path.
  std::vector<RecordedRequest> uploads() {
    std::vector<RecordedRequest> out;
    for (auto& r : camera.requests())
      if (r.target.starts_with("/firmware/")) out.push_back(r);
    return out;
  }

  std::shared_ptr<RecordingChannel> channel;
};

TEST_F(FirmwareUploadTest, UploadsWithTheCamerasSchemeAndWaitsOutTheInstallation) {
  const char raw[] = "IMG\x00\x01\x02 firmware";
  // The length is given explicitly because the image holds a zero byte: built from the pointer
  // alone, the string would end after "IMG" and lose the other 12 of its 15 bytes. The 1 taken off
  // is the literal's terminator.
  std::string image(raw, sizeof raw - 1);
  Reply r = upload(form("file", image));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":true,"firmwareDownloadStatus":"Upload OK, installing"})");

  // The kept copy is named after the MAC without its colons, not after the caller's fw.tar.
  std::ifstream in(paths::home() / "firmware" / "020000ABCDEF.tar", std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), image);

  // Pre-flight without a login (refused with a Digest challenge), then the multipart upload with Digest.
  auto sent = uploads();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_FALSE(sent.front().headers.has("Authorization"));
  const auto& last = sent.back();
  EXPECT_TRUE(last.headers.get("Authorization")->starts_with("Digest "));
  EXPECT_EQ(last.headers.get("name"), "020000ABCDEF.tar");
  EXPECT_EQ(last.headers.get("filename"), "020000ABCDEF.tar");
  EXPECT_EQ(last.headers.get("Content-Disposition"), "form-data");
  // The caller's form named its field "file" and its file fw.tar. The camera gets a newly built
  // form with the field "name" and the MAC file name, around the same bytes.
  auto parts = parseMultipart(std::string(*last.headers.get("Content-Type")), last.body);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "name");
  EXPECT_EQ(parts[0].filename, "020000ABCDEF.tar");
  EXPECT_EQ(parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(parts[0].data, image);

  // The camera announced no upload delay here, so the installation wait stands alone.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{300s});
  ASSERT_EQ(channel->texts.size(), 2u);
  Json installing = Json::parse(channel->texts[0]), completed = Json::parse(channel->texts[1]);
  EXPECT_EQ(installing["status"], "installing");
  EXPECT_EQ(installing["message"], "Firmware is installing. Please wait 2 minutes");
  EXPECT_EQ(installing["macAddress"], kMac);
  EXPECT_EQ(completed["message"], "Firmware Upgrade successfully Completed");
  // The status text reported in the reply is not left in the record once the installation has
  // ended.
  EXPECT_FALSE(record()->firmwareDownloadStatus);
}

// While the first upload's installation runs, a second one is refused before the camera is asked for
// another upload address, and the camera is sent the first file alone.
TEST_F(FirmwareUploadTest, ASecondUploadWhileOneRunsIsRefused) {
  Reply during;
  std::optional<Reply> onvifHead, kapiHead;  // the routes' answers from the head alone
  bool sentAgain = false;
  Request again;
  again.method = "POST";
  again.setTarget(q("uploadFirmwareUpgrade"));
  again.headers.add("Content-Type", "multipart/form-data; boundary=B0");
  Request viaKapi = again;
  viaKapi.setTarget(q("upload"));
  // The second upload is made from inside the first one's installation wait, so the two overlap by
  // construction and not by timing.
  setSleepFunction([&](std::chrono::milliseconds d) -> Task<void> {
    waits.push_back(d);
    // The comparison comes first, so another wait does not use up the flag. The exchange then lets
    // the probe run once, even if the nested request should reach a 300 s wait of its own.
    if (d != 300s || std::exchange(sentAgain, true)) co_return;
    onvifHead = FirmwareUpgrade::refuseOnvifUploadAtHead(again);
    kapiHead = FirmwareUpgrade::refuseKapiUploadAtHead(viaKapi);
    // The two head checks above were given a request without a body. The copy gets one for the
    // full dispatch, which must come to the same refusal.
    Request second = again;
    second.body = form("file", "second");
    during = co_await table.dispatch(second);
  });
  EXPECT_EQ(upload(form("file", "first")).status, 200u);
  EXPECT_EQ(during.status, 404u);
  EXPECT_EQ(during.body, FirmwareUpgrade::kUploadRunning);
  for (const auto* head : {&onvifHead, &kapiHead}) {
    ASSERT_TRUE(head->has_value());
    EXPECT_EQ((*head)->status, 404u);
    EXPECT_EQ((*head)->body, FirmwareUpgrade::kUploadRunning);
  }
  // Once it has ended, the head lets the next upload in.
  EXPECT_FALSE(FirmwareUpgrade::refuseOnvifUploadAtHead(again));
  EXPECT_FALSE(FirmwareUpgrade::refuseKapiUploadAtHead(viaKapi));
  const auto actions = onvif.actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "StartFirmwareUpgrade"), 1);
  std::vector<std::string> sentFiles;
  // Requests without a body, such as a pre-flight, hold no form to parse and are skipped.
  for (const auto& r : uploads())
    if (!r.body.empty())
      for (const auto& part : parseMultipart(std::string(*r.headers.get("Content-Type")), r.body)) sentFiles.push_back(part.data);
  EXPECT_EQ(sentFiles, std::vector<std::string>{"first"});
}

TEST_F(FirmwareUploadTest, TheUploadDelayIsWaitedFirst) {
  onvif.setUploadDelay("PT1M30S");
  EXPECT_EQ(upload(form("file", "x")).status, 200u);
  // PT1M30S is 60 + 30 = 90 s, and it is waited before the file goes out. The 300 s of the
  // installation follow.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{90s, 300s}));
}

TEST_F(FirmwareUploadTest, AnUploadAddressElsewhereIsRefusedBeforeTheDelay) {
  onvif.setUploadDelay("PT1M30S");
  onvif.setUploadUri("http://127.0.0.1/firmware/upload");
  expectInvalid(upload(form("file", "x")));
  // An empty list shows that the address is checked before the 90 s are spent.
  EXPECT_TRUE(waits.empty());
}

TEST_F(FirmwareUploadTest, TheLoginGoesOnlyToTheCameraItself) {
  // In order: another host, another scheme, text that is no URL, a host that merely begins with
  // the camera's address, and a user name in front of the right host.
  for (std::string uri : {std::string("http://127.0.0.1/firmware/upload"), "ftp://" + address + "/firmware/upload", std::string("not a url"),
                          "http://" + address + ".example/firmware/upload", "http://x@" + address + "/firmware/upload"}) {
    onvif.setUploadUri(uri);
    expectInvalid(upload(form("file", "x")));
  }
  // Port 80 is the default of http, so writing it out still names the camera itself.
  onvif.setUploadUri("http://" + address + ":80/firmware/upload");
  EXPECT_EQ(upload(form("file", "x")).status, 200u);
  onvif.omit("UploadUri");
  expectInvalid(upload(form("file", "x")));
}

TEST_F(FirmwareUploadTest, FailuresAnswer404WithTheirText) {
  // The file is looked up under the field name "file", and a form without that field fails before
  // the camera is sent anything.
  Reply noFile = upload(form("other", "x"));
  EXPECT_EQ(noFile.status, 404u);
  EXPECT_EQ(noFile.body, "File Path not available");
  EXPECT_EQ(noFile.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(upload("{}", "application/json").body, "Exception");
  EXPECT_TRUE(uploads().empty());

  // The camera answers with status 200 here, so the refusal has to be read from the text of its
  // reply.
  camera.setFault("/firmware/upload", Fault{.status = 200, .body = std::string("Error: bad image")});
  Reply refused = upload(form("file", "x"));
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.body, "Error: bad image");
  EXPECT_FALSE(record()->firmwareDownloadStatus);
  EXPECT_TRUE(channel->texts.empty());
}

TEST_F(FirmwareUploadTest, AMacThatIsNotSixHexPairsNeverNamesAFile) {
  Request r;
  r.headers.add("Content-Type", "multipart/form-data; boundary=B0");
  r.body = form("file", "x");
  // A path, five pairs instead of six, dashes for colons, and a G that is no hex digit. The upload
  // is called directly so that these values reach it as they are.
  for (const char* mac : {"../../etc/x", "02:00:00:AB:CD", "02-00-00-AB-CD-EF", "02:00:00:AB:CD:EG"}) {
    Reply reply = loop.onLoop(FirmwareUpgrade::firmwareManualUpload(r, std::string(mac), address, "http://" + address + "/firmware/upload"));
    EXPECT_EQ(reply.status, 404u) << mac;
  }
  // The folder does not exist either, so the MAC is checked before anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(paths::home() / "firmware"));
}

}  // namespace
}  // namespace cvm::test
