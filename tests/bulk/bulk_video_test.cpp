// The Video menu of a bulk run end to end: what reaches the camera, in which order, and the report.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bulk/bulk_video_api.hpp"
#include "bulk_camera_fixture.hpp"
#include "util/text_codec.hpp"

namespace cvm::test {
namespace {

std::filesystem::path goldenPath(const std::string& name) {
  return std::filesystem::path(CVM_SOURCE_DIR) / "tests/bulk/golden" / name;
}

std::string videoGolden(const std::string& name) {
  std::string text = slurp(goldenPath(name));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Compares with the golden file; CVM_WRITE_GOLDEN=1 writes the file instead (review the change).
void expectGolden(const std::string& name, const std::string& actual) {
  if (std::getenv("CVM_WRITE_GOLDEN") != nullptr) {
    std::ofstream(goldenPath(name), std::ios::binary) << actual << '\n';
    return;
  }
  EXPECT_EQ(actual, videoGolden(name)) << name;
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "\n") + item;
  return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// How the camera answers an update that holds the key.
enum class Misbehaviour { none, status500, noEcho, errorPage };

class BulkVideoTest : public BulkCameraTest {
 protected:
  // The template of a golden file, as one line.
  static std::string templateText(const std::string& name) { return Json::parse(videoGolden(name)).dump(); }

  // The reply body with the camera's (random) address written as "<ip>".
  std::string body(const Reply& reply) const { return replaceAll(reply.body, address, "<ip>"); }

  // The camera's updates answered here from now on: every pair echoed, except for the one key that
  // misbehaves (the runs are sequential, so the rule changes between requests only).
  void misbehaveOn(std::string key, Misbehaviour how) {
    const bool first = rule_ == nullptr;
    if (first) rule_ = std::make_shared<std::pair<std::string, Misbehaviour>>();
    *rule_ = {std::move(key), how};
    if (!first) return;
    camera.route("/kAPI/element.cgi", [rule = rule_](const Request& r) { return answer(*rule, r); }, true);
  }

 private:
  static Task<Reply> answer(std::pair<std::string, Misbehaviour> rule, const Request& r) {
    const auto& [key, how] = rule;
    std::string echo;
    bool holds = false;
    for (const auto& pair : text::split(r.query, '&')) {
      const auto eq = pair.find('=');
      const std::string k = percentDecode(pair.substr(0, eq), false);
      if (k == "action" || k == "ImageSourceId") continue;
      if (k == key) {
        holds = true;
        if (how == Misbehaviour::noEcho) continue;
      }
      echo += k + "=" + percentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1), false) + "\n";
    }
    if (holds && how == Misbehaviour::status500) co_return Reply::text(500, "Internal error");
    if (holds && how == Misbehaviour::errorPage) co_return Reply::text(200, "Error 400: bad value\n");
    co_return Reply::text(200, echo);
  }

  std::shared_ptr<std::pair<std::string, Misbehaviour>> rule_;
};

TEST_F(BulkVideoTest, FullTemplatesGiveTheGoldenRequestsAndReports) {
  storeRecord();
  for (const std::string name : {"video_single", "video_multi"}) {
    camera.clearRequests();
    Reply reply = runTemplate(templateText(name + "_template.json"));
    EXPECT_EQ(reply.status, 200u) << name;
    expectGolden(name + "_reply.json", body(reply));
    expectGolden(name + "_requests.txt", lines(received()));
  }
}

TEST_F(BulkVideoTest, WithoutARecordEveryStepFailsAndNothingIsSent) {
  Reply reply = runTemplate(templateText("video_multi_template.json"));
  EXPECT_EQ(reply.status, 200u);
  expectGolden("video_no_record_reply.json", body(reply));
  EXPECT_EQ(camera.requestCount(), 0u);
}

// One key per step kind answered badly; every other step of the template still succeeds.
TEST_F(BulkVideoTest, AFailedStepFailsItsKeyAlone) {
  storeRecord();
  struct Case {
    const char* key;
    Misbehaviour how;
    const char* failed;  // "failed_operations", or "" for a run that succeeds
  };
  const Case cases[] = {
      // camera picture operations: accepted when the update succeeds ...
      {"ImageSource.Exposure.Mode", Misbehaviour::status500, R"(["exposureProfile"])"},
      {"ImageSource.Exposure.Manual.Gain", Misbehaviour::errorPage, R"(["manualGain"])"},
      // ... and, for the exposure time and the frequency, when the camera echoes them
      {"ImageSource.Exposure.Manual.Time", Misbehaviour::noEcho, R"(["exposureTime"])"},
      {"ImageSource.Sensor.FlickerFreq", Misbehaviour::noEcho, R"(["frequency"])"},
      {"ImageSource.Sensor.Flickerless", Misbehaviour::noEcho, ""},
      // the bulk request builder: status and error page, never the echo
      {"ImageSource.Sensor.Brightness", Misbehaviour::errorPage, R"(["brightness"])"},
      {"ImageSource.Device.IR.IlluminationControl", Misbehaviour::status500, R"(["irIlluminator"])"},
      {"ImageSource.WB.Manual.RGain", Misbehaviour::noEcho, ""},
      // streams: the echo of the element, except for the GOP length
      {"Stream.1.Codec", Misbehaviour::noEcho, R"(["codec"])"},
      {"Stream.1.H264Plus.RateControl", Misbehaviour::noEcho, R"(["rateControl"])"},
      {"Stream.2.Resolution", Misbehaviour::status500, R"(["s2resolution"])"},
      {"Stream.1.H264Plus.GOP", Misbehaviour::noEcho, ""},
  };
  const std::string config = templateText("video_single_template.json");
  for (const Case& c : cases) {
    camera.clearRequests();
    misbehaveOn(c.key, c.how);
    Json reply = Json::parse(runTemplate(config).body);
    if (*c.failed == '\0') {
      EXPECT_EQ(reply["status"], true) << c.key << ": " << reply.dump();
    } else {
      EXPECT_EQ(reply["failed_operations"].dump(), c.failed) << c.key;
    }
    EXPECT_EQ(received().size(), 35u) << c.key;  // the run goes on after a failure
  }
}

TEST_F(BulkVideoTest, ValuesTheStepsCannotSendFailWithoutARequest) {
  storeRecord();
  // An unknown codec word leaves no codec element; a resolution label must match the browser's exactly.
  const std::string config = R"({"selected_menus":["Video"],"new_video":{"stream":{"1":{"stream_number":"1",
      "codec":"H.264","resolution":"(1280x720) 720p 16:9 ","rate_control":"CBR","bitRate":10}},
      "managed_features":{"2":["Codec","Resolution","Frame Rate","Rate Control","Bitrate","GOP Length"]}}})";
  Json reply = Json::parse(runTemplate(config).body);
  EXPECT_EQ(reply["failed_operations"].dump(), R"(["codec","resolution","frameRate","rateControl","bitrate"])");
  EXPECT_EQ(reply["bulkReportMap"]["video"]["videoStream"]["sensor-1"]["Sensor-1_Frame_Rate"].dump(),
            R"({"frameRate":null,"Status":false})");
  EXPECT_TRUE(received().empty());
}

// Which groups and maps the section makes, by the template's menus and feature lists.
TEST_F(BulkVideoTest, SectionFollowsTheMenusAndFeatureLists) {
  storeRecord();
  struct Case {
    const char* name;
    const char* newVideo;
    const char* menus;
    const char* report;
  };
  const Case cases[] = {
      {"Video not selected", R"({"picture_addition":{"1":{"brightness":50}},"managed_features":{"1":["Brightness"]}})",
       R"(["Events"])", R"({"analytics":{}})"},
      {"no picture feature lists: the streams still run",
       R"({"picture_basic":{"1":{"frequency":"50"}},"picture_addition":{"1":{"brightness":50}},)"
       R"("stream":{"1":{"stream_number":"1","frame_rate":"30"}},"managed_features":{"2":["Frame Rate"]}})",
       R"(["Video"])",
       R"({"video":{"videoStream":{"sensor-1":{"Sensor-1_Frame_Rate":{"frameRate":"30","Status":true}}}},"analytics":{}})"},
      {"only sensor 1: sensor 4's map is there, empty",
       R"({"picture_addition":{"1":{"brightness":50}},"managed_features":{"1":["Brightness"]}})", R"(["Video"])",
       R"({"video":{"pictureAddition":{"sensor-1":{"Sensor-1_Brightness":{"brightness":50.0,"Status":true}},)"
       R"("sensor-4":{}}},"analytics":{}})"},
      {"no White Balance feature: neither the mode nor the gains",
       R"({"picture_addition":{"2":{"white_balance":"Manual","red":"1","blue":"2"}},"managed_features":{"1":["Red"]}})",
       R"(["Video"])", R"({"video":{"pictureAddition":{"sensor-2":{},"sensor-4":{}}},"analytics":{}})"},
      {"Auto white balance: no gains; only the maximum gain of the two gains",
       R"({"picture_basic":{"2":{"max_gain":"9db"}},"picture_addition":{"2":{"white_balance":"Auto","red":"1"}},)"
       R"x("managed_features":{"0":["Manual Gain (db)"],"1":["White Balance"]}})x",
       R"(["Video"])",
       R"({"video":{"pictureBasic":{"sensor-2":{"Sensor-2_Max_Gain":{"max_gain":"9db","Status":true}}},)"
       R"("pictureAddition":{"sensor-2":{"Sensor-2_White_Balance":{"whiteBalance":"Auto","Status":true}},)"
       R"("sensor-4":{}}},"analytics":{}})"},
  };
  for (const Case& c : cases) {
    const std::string config =
        std::string(R"({"selected_menus":)") + c.menus + R"(,"new_video":)" + c.newVideo + "}";
    Reply reply = runTemplate(config);
    EXPECT_EQ(Json::parse(reply.body)["bulkReportMap"].dump(), c.report) << c.name;
  }
}

TEST_F(BulkVideoTest, IlluminatorRoute) {
  // HTTP without a port: port 80.
  auto record = std::make_shared<CameraAuthorization>(address, kMac, "vorpy", "admin", 0);
  loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  const std::string query = "/api/updateIlluminator?ipaddress=" + address + "&mac=" + kMac;
  struct Case {
    const char* name;
    std::string target;
    std::optional<Fault> fault;
    unsigned status;
    std::string body;
    std::string sent;  // what reached the camera
  };
  const std::string sent =
      "http /kAPI/element.cgi?action=update&ImageSource.Device.IR.IlluminationControl=1"
      "&ImageSource.Device.DayNight.DTNConfiguredThreshold=3&ImageSource.Device.DayNight.NTDConfiguredThreshold=3"
      "&ImageSource.Device.DayNight.Mode=Auto&ImageSourceId=2";
  Fault unavailable, errorPage;
  unavailable.status = 503;
  errorPage.body = "Error 500: busy";
  const Case cases[] = {
      {"accepted", query + "&value=1&imageSourceId=2", std::nullopt, 200, R"({"status":true})", sent},
      {"camera status", query + "&value=1&imageSourceId=2", unavailable, 500,
       R"({"status":false,"error":"Failed to fetch data: 503"})", sent},
      {"error page", query + "&value=1&imageSourceId=2", errorPage, 500,
       R"({"status":false,"error":"Invalid data"})", sent},
      {"no value", query + "&imageSourceId=2", std::nullopt, 500, "Internal Server Error", ""},
      {"no record", "/api/updateIlluminator?ipaddress=" + address + "&mac=02:00:00:00:81:99&value=1&imageSourceId=2",
       std::nullopt, 500, "Internal Server Error", ""},
  };
  for (const Case& c : cases) {
    camera.clearRequests();
    camera.clearFaults();
    if (c.fault) camera.setFault("/kAPI/element.cgi", *c.fault);
    Reply reply;
    try {
      reply = dispatchOnLoop(loop, table, "GET", c.target);
    } catch (const std::exception&) {
      reply = Reply::text(500, "Internal Server Error");  // what the server answers for an escaped failure
    }
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(lines(received()), c.sent) << c.name;
  }
}

TEST(BulkVideoStreamKeys, SixteenStreamsOnly) {
  EXPECT_EQ(BulkVideoStreamConfig::_keysFor(16)[8], BulkList::s16gopLength);
  EXPECT_EQ(keyTag(BulkVideoStreamConfig::_keysFor(1)[5]), "Sensor-1_Max_Bit_Rate");
  for (int index : {0, 17}) {
    try {
      BulkVideoStreamConfig::_keysFor(index);
      ADD_FAILURE() << index;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported stream index: " + std::to_string(index));
    }
  }
}

}  // namespace
}  // namespace cvm::test
