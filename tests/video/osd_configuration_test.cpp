// The on-screen display routes end to end against the fake camera, and the read's normalisation
// against a golden reply.
#include <filesystem>

#include "support/test_helpers.hpp"
#include "video/camera_control_fixture.hpp"
#include "video/camera_control_routes.hpp"
#include "video/osd_configuration.hpp"

namespace cvm::test {
namespace {

// Sends queries for the on-screen display routes through the route table to a fake camera and
// checks both ends: the request that reached the camera and the reply the browser gets. The
// fixture registers the routes, a test stores a camera record, and only then can get() reach the
// camera. The fake camera keeps what it is told to write, so a read shows what earlier updates
// left. The last test needs no camera and runs the reply's normalisation alone on a golden file.
const std::string kOsdUpdate = "/kAPI/element.cgi?action=update&";

std::string osdGolden(const std::string& name) {
  return slurp(std::filesystem::path(CVM_SOURCE_DIR) / "tests/video/golden" / name);
}

class OsdRoutes : public CameraControlBed {
 protected:
  void SetUp() override {
    CameraControlBed::SetUp();
    registerCameraControlRoutes(table);
  }
};

TEST_F(OsdRoutes, EachRouteWritesItsSensorsSlot) {
  storeRecord(address, 1);
  // Sensor n has the three slots from 3(n-1)+1: the first for updateOsdPosition1, the second for
  // date and time, the third for the user-defined text. So date and time on sensor 4 is 3*3+2 =
  // 11.
  struct Case {
    const char* path;
    const char* query;
    std::string request;  // what reached the camera
    const char* reply;
  } cases[] = {
      {"/api/updateOsdEnabled_1", "osdEnabled_1=1&imageSourceId=1", kOsdUpdate + "OSD.1.Enabled=1&ImageSourceId=1",
       R"({"status":true,"data":"OSD.1.Enabled=1\n"})"},
      {"/api/updateOsdPosition1", "coOrdinates=10,20&imageSourceId=2", kOsdUpdate + "OSD.4.Coordinates=10%2C20&ImageSourceId=2",
       R"({"status":true,"data":"OSD.4.Coordinates=10,20\n"})"},
      {"/api/updateDateTimeEnabled", "osdEnabled_2=0&imageSourceId=4", kOsdUpdate + "OSD.11.Enabled=0&ImageSourceId=4",
       R"({"status":true,"data":"OSD.11.Enabled=0\n"})"},
      {"/api/updateOsdDateTimePosition", "coOrdinates=1&imageSourceId=1", kOsdUpdate + "OSD.2.Coordinates=1&ImageSourceId=1",
       R"({"status":true,"data":"OSD.2.Coordinates=1\n"})"},
      {"/api/updateOsdDateTimeFormat", "format=2&imageSourceId=3", kOsdUpdate + "OSD.8.Type=2&ImageSourceId=3",
       R"({"status":true,"data":"OSD.8.Type=2\n"})"},
      {"/api/updateOsdUserDefinedEnabled", "osdEnabled_3=1&imageSourceId=1", kOsdUpdate + "OSD.3.Enabled=1&ImageSourceId=1",
       R"({"status":true,"data":"OSD.3.Enabled=1\n"})"},
      {"/api/updateOsdUserDefinedPosition", "coOrdinates=3&imageSourceId=2", kOsdUpdate + "OSD.6.Coordinates=3&ImageSourceId=2",
       R"({"status":true,"data":"OSD.6.Coordinates=3\n"})"},
      // No sensor named: the first; ImageSourceId still goes, empty. A value cannot add pairs.
      {"/api/updateOsdTextValue", "textValue=Gate%201%26x%3D1&imageSourceId=",
       kOsdUpdate + "OSD.3.Text.Value=Gate%201%26x%3D1&ImageSourceId=", R"({"status":true,"data":"OSD.3.Text.Value=Gate 1&x=1\n"})"},
      {"/api/updateTextSize", "height=10&width=12&imageSourceId=4",
       kOsdUpdate +
           "OSD.10.ScaleFactor.FontWeight=70&OSD.10.ScaleFactor.Height=10&OSD.10.ScaleFactor.Width=12"
           "&OSD.11.ScaleFactor.FontWeight=70&OSD.11.ScaleFactor.Height=10&OSD.11.ScaleFactor.Width=12"
           "&OSD.12.ScaleFactor.FontWeight=70&OSD.12.ScaleFactor.Height=10&OSD.12.ScaleFactor.Width=12&ImageSourceId=4",
       nullptr},
      {"/api/getOsd", "imageSourceId=", "/kAPI/element.cgi?action=read&group=OSD.1&group=OSD.2&group=OSD.3",
       // The text holds "=", so its line is dropped.
       R"({"status":true,"error":"Success","OSD.1.Enabled":"1","OSD.2.Coordinates":"1","OSD.3.Enabled":"1"})"},
      // Sensor 2's slots are answered as sensor 1's.
      {"/api/getOsd", "imageSourceId=2", "/kAPI/element.cgi?action=read&group=OSD.4&group=OSD.5&group=OSD.6&ImageSourceId=2",
       R"({"status":true,"error":"Success","OSD.1.Coordinates":"10,20","OSD.3.Coordinates":"3"})"},
  };
  // The order of the rows matters: getOsd answers values that the updates above it wrote. For
  // sensor 2 it takes 3 off the slot, so OSD.6.Coordinates=3 comes back as OSD.3.Coordinates.
  for (const auto& c : cases) {
    clear();
    Reply reply = get(c.path, c.query);
    EXPECT_EQ(reply.status, 200u) << c.path;
    // The text size row has no expected body, so its status and request are checked alone.
    if (c.reply) {
      EXPECT_EQ(reply.body, c.reply) << c.path;
    }
    EXPECT_EQ(received(), std::vector<std::string>{"https " + c.request}) << c.path;
    // The client's repeat after the challenge names the charset of its (empty) body.
    for (const auto& r : camera.requests())
      EXPECT_TRUE(std::string(r.headers.get("Content-Type").value_or("")).starts_with("application/xml")) << c.path;
  }
}

TEST_F(OsdRoutes, ASensorOutsideOneToFourSendsNothing) {
  storeRecord(address, 1);
  // The sensor is matched as text: 02 and a 1 with a trailing space are refused, although both
  // could be read as the number 1 or 2.
  for (const char* id : {"5", "0", "02", "1%20", "x"}) {
    clear();
    const std::string source = std::string("imageSourceId=") + id;
    // One single-key update, the update that writes three slots, and the read. The x=1 is filler,
    // so that the sensor can be joined on with "&" in the same way.
    for (const auto& [path, value] : {std::pair{"/api/updateOsdDateTimeFormat", "format=2"},
                                      std::pair{"/api/updateTextSize", "height=1&width=1"},
                                      std::pair{"/api/getOsd", "x=1"}}) {
      Reply reply = get(path, std::string(value) + "&" + source);
      EXPECT_EQ(reply.status, 500u) << path << " " << id;
      EXPECT_EQ(reply.body, R"({"status":false,"error":"Invalid parameter"})") << path << " " << id;
    }
    // The count includes requests without a login, so zero means the camera was not contacted at
    // all.
    EXPECT_EQ(camera.requestCount(), 0u) << id;
  }
}

TEST_F(OsdRoutes, CameraFailuresAndErrorPages) {
  storeRecord(address, 0);  // plain HTTP on port 80
  // The updates' reply is not read for values, but an error page is the camera's refusal.
  camera.setFault("/kAPI/element.cgi", withBody("Error 400: bad value\n"));
  Reply refused = get("/api/updateOsdTextValue", "textValue=x&imageSourceId=1");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, R"({"status":false,"error":"Invalid data"})");
  // The read shows the word to the browser and still succeeds.
  camera.clearFaults();
  camera.set("OSD.3.Text.Value", "Error count");
  // The same word that failed the update is here part of a setting's value, so the status stays
  // true and the value is still returned.
  EXPECT_EQ(get("/api/getOsd", "imageSourceId=1").body,
            R"({"status":true,"error":"Error","OSD.3.Text.Value":"Error count"})");
  // The log was not cleared since the refused update, so the read is the last entry and not the
  // only one.
  EXPECT_EQ(received().back(), "http /kAPI/element.cgi?action=read&group=OSD.1&group=OSD.2&group=OSD.3&ImageSourceId=1");

  // A login the camera refuses.
  storeRecord(address, 0, std::nullopt, "wrong");
  Reply denied = get("/api/updateOsdEnabled_1", "osdEnabled_1=1&imageSourceId=1");
  EXPECT_EQ(denied.status, 500u);
  EXPECT_EQ(denied.body, R"({"status":false,"error":"Failed to fetch data: 401"})");
}

TEST_F(OsdRoutes, MissingParameterOrRecordSendsNothing) {
  storeRecord(address, 1);
  EXPECT_THROW(get("/api/updateOsdTextValue", "textValue=x"), MissingParameter);
  EXPECT_THROW(get("/api/updateTextSize", "height=1&imageSourceId=1"), MissingParameter);
  // Absent is not the same as empty: "imageSourceId=" reads the first sensor, but no imageSourceId
  // at all throws.
  EXPECT_THROW(get("/api/getOsd"), MissingParameter);
  // The record goes last, because the calls above must fail on their parameters and not on a
  // missing record.
  loop.onLoop(PreferenceHelper::deleteCameraAuthorization(kMac));
  EXPECT_ANY_THROW(get("/api/getOsd", "imageSourceId=1"));
  EXPECT_EQ(camera.requestCount(), 0u);
}

TEST(OsdNormalisation, GoldenRead) {
  const std::string body = osdGolden("osd_read.txt");
  ASSERT_FALSE(body.empty());
  Reply reply = toReply(Result<OsdSettings>(OsdConfiguration::normaliseOsd(body)));
  // Parsing and dumping the golden file removes its layout, so it may be indented while the reply
  // is compact.
  EXPECT_EQ(reply.body, Json::parse(osdGolden("osd_read.json")).dump());
}

}  // namespace
}  // namespace cvm::test
