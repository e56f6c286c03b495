// Camera logs, backup and restore, reboot and factory reset against the fake camera (kAPI and ONVIF).
#include <filesystem>

#include <random>

#include "core/camera/camera_call_log.hpp"
#include "core/server/http_server.hpp"
#include "platform/folder_picker.hpp"
#include "platform/paths.hpp"
#include "maintenance/maintenance_fixture.hpp"
#include "maintenance/system_preserve.hpp"
#include "support/raw_http.hpp"

namespace cvm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Targets = std::vector<std::string>;

class SystemPreserveRoutes : public MaintenanceTest {
 protected:
  void TearDown() override {
    platform::setFolderPicker({});
    MaintenanceTest::TearDown();
  }
  std::vector<std::string> onvifActions() const {
    std::vector<std::string> out;
    for (const auto& c : onvif.calls())
      if (c.authenticated) out.push_back(c.action);
    return out;
  }
  fs::path backupFile() const { return paths::downloadsDir() / "020000007203" / "020000007203.bin"; }
};

TEST_F(SystemPreserveRoutes, LogsComeIntoTheReplyOrIntoThePickedFolder) {
  EXPECT_EQ(call("GET", "/api/downloadKAPILog").body,
            R"({"status":false,"error":"logs.txt not found in Downloads folder"})");
  storeRecord();
  Reply one = call("GET", std::string("/api/getLog?mac=") + kMac + "&logType=infoBootLog&imageSourceId=1&selectAll=0");
  EXPECT_EQ(one.body, R"({"status":true,"data":"log infoBootLog\nline two"})");
  EXPECT_EQ(received(), Targets{"GET /php/doAjax.php?script=infoBootLog&ImageSourceId=1"});
  EXPECT_TRUE(camera.requests().back().headers.get("Content-Type")->starts_with("application/xml"));

  Reply log = call("GET", "/api/downloadKAPILog");
  EXPECT_EQ(log.status, 200u);
  EXPECT_NE(log.body.find("doAjax.php?script=infoBootLog"), std::string::npos);

  // Without a display the picker is cancelled, and nothing is sent.
  camera.clearRequests();
  const std::string all = std::string("/api/getLog?mac=") + kMac + "&imageSourceId=2";
  EXPECT_EQ(call("GET", all).body, R"({"status":false,"error":"User cancelled save dialog"})");
  EXPECT_EQ(camera.requestCount(), 0u);

  const fs::path folder = home.path() / "picked" / "logs";
  platform::setFolderPicker([folder]() -> Task<std::optional<fs::path>> { co_return folder; });
  EXPECT_EQ(call("GET", all).body, R"({"status":true,"data":"File Saved Successfully!"})");
  EXPECT_EQ(slurp(folder / "infoSystemLog.txt"), "log infoSystemLog\nline two");
  EXPECT_EQ(slurp(folder / "InfoBootLogs.txt"), "log infoBootLog\nline two");
  EXPECT_EQ(slurp(folder / "InfoAuditLogs.txt"), "log infoAuditLog\nline two");
}

TEST_F(SystemPreserveRoutes, BackupKeepsTheCamerasBytesAndRestoreLeavesItInPlace) {
  storeRecord();
  EXPECT_EQ(get("backUp").body, R"({"status":true})");
  EXPECT_EQ(received(), Targets{"POST /php/backup.php"});
  EXPECT_EQ(slurp(backupFile()), backup);

  // A failed backup leaves the last one.
  camera.setFault("/php/backup.php", Fault{.status = 500});
  EXPECT_EQ(get("backUp").body, R"({"status":false,"error":"Failed to fetch data: 500"})");
  EXPECT_EQ(slurp(backupFile()), backup);

  camera.clearRequests();
  Reply restored = upload("reStore", "file", "RESTORE-ME");
  EXPECT_EQ(restored.body, R"({"status":true})");
  auto requests = camera.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].headers.has("Authorization"));
  EXPECT_EQ(requests[1].target, "/php/restore.php?fileType=fileRestore");
  EXPECT_NE(requests[1].body.find("filename=\"020000007203.bin\"\r\nContent-Type: application/octet-stream\r\n\r\nRESTORE-ME"),
            std::string::npos);
  EXPECT_EQ(slurp(backupFile()), backup);

  camera.clearRequests();
  EXPECT_EQ(upload("reStore", "other", "x").body, R"({"status":false,"error":"Error: No file found in the request"})");
  EXPECT_EQ(call("POST", q("reStore"), "not a form").body.find(R"({"status":false,"error":"Error: )"), 0u);
  EXPECT_EQ(camera.requestCount(), 0u);
}

TEST(CameraLogText, EscapedLineBreaksBecomeLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\\n", "\n"},
      {"a\\nb\\n\\nc", "a\nb\n\nc"},
      {"\\\\n", "\\\n"},   // a backslash before the escape stays
      {"\\", "\\"},           // a lone backslash at the end
      {"x\\", "x\\"},
      {"\\t\\nn", "\\t\nn"},  // only "\n" is an escape
      {"\n\\n", "\n\n"},     // a real line break stays
  };
  for (const auto& [camera, shown] : cases) EXPECT_EQ(maintenance::logText(camera), shown) << camera;
  // A long log with escapes throughout keeps every byte between them.
  std::string log, expected;
  for (int i = 0; i < 100000; ++i) {
    log += "line " + std::to_string(i) + "\\n";
    expected += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(maintenance::logText(log), expected);
}

// A camera's long log is made into its reply off the loop.
TEST_F(SystemPreserveRoutes, ALongLogIsShownOffTheLoop) {
  storeRecord();
  std::string log;
  for (int i = 0; i < 20000; ++i) log += "entry " + std::to_string(i) + "\\n";
  camera.setFault("/php/doAjax.php", Fault{.body = log});
  const std::size_t before = decodeJobsStarted();
  const Reply reply = call("GET", std::string("/api/getLog?mac=") + kMac + "&logType=infoBootLog&imageSourceId=1&selectAll=0");
  EXPECT_EQ(reply.body, Json({{"status", true}, {"data", maintenance::logText(log)}}).dump());
  EXPECT_GE(decodeJobsStarted() - before, 3u);  // the text checked, the escapes, the answer
}

// A backup or a log is a file and may be long; a reply to a setting read of that length is refused.
TEST_F(SystemPreserveRoutes, FilesAreReadToTheFileLimitAndSettingsToTheReplyLimit) {
  storeRecord();
  backup = std::string(5 << 20, 'b');
  EXPECT_EQ(get("backUp").body, R"({"status":true})");
  EXPECT_EQ(fs::file_size(backupFile()), backup.size());
  camera.setFault("/php/doAjax.php", Fault{.body = std::string(5 << 20, 'l')});
  const Reply log = call("GET", std::string("/api/getLog?mac=") + kMac + "&logType=infoBootLog&imageSourceId=1&selectAll=0");
  EXPECT_EQ(log.status, 200u);
  EXPECT_GT(log.body.size(), std::size_t(5 << 20));
  camera.setFault("/kAPI/element.cgi", Fault{.body = std::string(5 << 20, 'k')});
  const Reply read = get("getSecurityConfigData");
  EXPECT_EQ(read.status, 500u);
  EXPECT_NE(read.body.find("Reply body exceeds the limit of 4194304 bytes"), std::string::npos) << read.body;
}

// Through the web service a backup to restore arrives into a file and goes from there to the camera:
// the bytes the camera receives are the file's, and nothing is left behind.
TEST_F(SystemPreserveRoutes, ARestoreThroughTheServiceStreamsTheFileToTheCamera) {
  storeRecord();
  std::unique_ptr<http::HttpServer> server;
  loop.onLoop([&]() -> Task<void> {
    http::ServerOptions options;
    options.bodyRule = [this](const Request& r) { return table.bodyRule(r); };
    options.uploadFolder = [] { return paths::uploadsDir(); };
    server = std::make_unique<http::HttpServer>(
        cvm::loop().get_executor(), [this](Request& r) -> Task<Reply> { co_return co_await table.dispatch(r); }, options);
    server->listen("127.0.0.1", 0);
    co_return;
  }());
  std::string file(3 << 20, '\0');
  std::mt19937 random(11);
  for (auto& c : file) c = static_cast<char>(random());
  camera.clearRequests();
  const RawReply reply = request(server->port(), "POST", q("reStore"),
                                 "Content-Type: multipart/form-data; boundary=XyZ\r\n",
                                 multipartFileBody("XyZ", "file", "backup.bin", file));
  EXPECT_EQ(reply.body, R"({"status":true})");
  const auto requests = camera.requests();
  ASSERT_FALSE(requests.empty());
  const std::string& sent = requests.back().body;
  const auto start = sent.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_TRUE(sent.substr(start + 4, file.size()) == file);
  EXPECT_TRUE(sent.substr(start + 4 + file.size()).starts_with("\r\n--"));
  EXPECT_TRUE(sent.ends_with("--\r\n"));
  EXPECT_TRUE(fs::is_empty(paths::uploadsDir()));
  loop.onLoop(server->stop());
}

TEST_F(SystemPreserveRoutes, RebootFallsBackToOnvifOnlyWhenTheCameraDidNotTakeIt) {
  storeRecord();
  struct Case {
    std::optional<unsigned> status;
    std::optional<std::string> body;
    bool overOnvif;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      // "404" inside a longer number is no missing page
      {std::nullopt, "Rebooting; request id=4040\n", false},
      {std::nullopt, "Rebooting\nrequest id 1404\n", false},
      {std::nullopt, "Rebooting into 2.404.1\n", false},
      {std::nullopt, "404 Not Found\n", true},
      // a web server's own page, answered 200: the number stands alone, not at the start of a line
      {std::nullopt, "<html><head><title>404 Not Found</title></head>\n<body><h1>Not Found</h1></body></html>\n", true},
      {std::nullopt, "Rebooting\nstatus: 404\n", true},
      {404, "<html><body>Not Found</body></html>\n", true},
      {std::nullopt, "Error 500: busy\n", true},
      {503, std::nullopt, true},
  };
  for (const auto& c : cases) {
    camera.setFault("/kAPI/reboot.cgi", Fault{.status = c.status, .body = c.body});
    camera.clearRequests();
    onvif.clearCalls();
    waits.clear();
    Reply reply = get("reBoot");
    EXPECT_EQ(reply.body, R"({"status":true})") << c.body.value_or("");
    EXPECT_EQ(received(), Targets{"POST /kAPI/reboot.cgi"});
    EXPECT_EQ(onvifActions(), c.overOnvif ? Targets{"SystemReboot"} : Targets{}) << c.body.value_or("");
    EXPECT_EQ(waits.size(), c.overOnvif ? 1u : 0u);
  }
  onvif.setFault("SystemReboot");
  EXPECT_EQ(get("reBoot").body, R"({"status":false,"error":"Invalid parameter"})");
}

TEST_F(SystemPreserveRoutes, FactoryResetGoesOnlyToAKnownCamera) {
  Reply unknown = get("reSet", "preserve_ip_enabled=1");
  EXPECT_EQ(unknown.body, R"({"status":false,"error":"no record"})");
  EXPECT_EQ(camera.requestCount(), 0u);
  EXPECT_TRUE(onvif.calls().empty());

  // The camera refuses: ONVIF hard default for "0", the record stays.
  storeRecord();
  camera.setFault("/kAPI/factoryreset.cgi", Fault{.status = 500});
  EXPECT_EQ(get("reSet", "preserve_ip_enabled=0").body, R"({"status":true})");
  EXPECT_NE(onvif.lastCall("SetSystemFactoryDefault")->envelope.find(">Hard<"), std::string::npos);
  EXPECT_NE(record(), nullptr);

  // A web server's "404 Not Found" page with status 200: nothing was reset, so the record stays and
  // the camera is reset over ONVIF (soft for anything but "0").
  camera.setFault("/kAPI/factoryreset.cgi",
                  Fault{.body = "<html><head><title>404 Not Found</title></head><body></body></html>\n"});
  onvif.clearCalls();
  EXPECT_EQ(get("reSet", "preserve_ip_enabled=1").body, R"({"status":true})");
  ASSERT_NE(record(), nullptr);
  EXPECT_NE(onvif.lastCall("SetSystemFactoryDefault")->envelope.find(">Soft<"), std::string::npos);

  camera.clearFaults();
  camera.clearRequests();
  onvif.clearCalls();
  waits.clear();
  EXPECT_EQ(get("reSet", "preserve_ip_enabled=1").body, R"({"status":true})");
  EXPECT_EQ(received(), Targets{"POST /kAPI/factoryreset.cgi?preserve=1"});
  EXPECT_EQ(camera.requests().back().body, "1");
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{20s});
  EXPECT_TRUE(onvif.calls().empty());
  EXPECT_EQ(record(), nullptr);
  EXPECT_THROW(get("reSet"), MissingParameter);
}

}  // namespace
}  // namespace cvm::test
