// The picture, exposure, stabilisation, security mode, stream and lens routes end to end against the
// fake camera (HTTPS, Digest login): what reached the camera, byte for byte, and what the browser got.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "core/settings/preference_helper.hpp"
#include "util/console.hpp"
#include "video/picture_routes.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "support/route_calls.hpp"

namespace cvm::test {
namespace {

// Runs the video configuration routes against a fake HTTPS camera with a Digest login and compares
// the request it received and the reply to the browser as exact text. Most tests are tables of
// Case rows given to run(), which sends one query per row, optionally replaces the camera's
// answer, and checks status, body and request. The fixture starts the camera on the loop thread,
// then stores a record with its port; without that record a route has no login to use. The camera
// and its settings are shared by the rows of a test, so reads that expect the starting values come
// before updates that change them. The last three tests cover login, the choice of scheme and
// address, and queries that fail before the camera is contacted.
constexpr const char* kVideoMac = "02:00:00:00:41:01";

std::string golden(const std::string& name) {
  return slurp(std::filesystem::path(CVM_SOURCE_DIR) / "tests/video/golden" / name);
}
// The golden reply in the reply's own form (member order kept).
std::string goldenJson(const std::string& name) { return Json::parse(golden(name)).dump(); }

// The query and the request are both written percent-encoded, as they travel, while the reply
// holds decoded text. An empty request is a claim of its own: run() then demands that the camera
// saw no contact at all.
struct Case {
  std::string path;
  std::string query;    // after ipaddress and mac
  std::string request;  // the target that reached the camera; empty: nothing was sent
  unsigned status;
  std::string reply;
  std::string answer = "";  // the camera's answer instead of its own, when not empty
};

// These two bodies tell apart where a call failed. The first is the reply when a parameter is
// refused before sending, so its rows have an empty request; the second follows a camera answer
// that was an error, so its rows do name a request.
const std::string kInvalidParameter = R"({"status":false,"error":"Invalid parameter"})";
const std::string kInvalidData = R"({"status":false,"error":"Invalid data"})";

// A single-key update: the key written (value encoded as sent) and the camera's echo of it.
Case update(std::string path, std::string query, std::string key, std::string sent, std::string echoed,
            std::string id = "1") {
  // For upDateMinExposure with minExposure=1/30, sent is "1%2F30" and echoed is "1/30", because
  // the slash is encoded on the way out and comes back plain. An empty id still leaves
  // "&ImageSourceId=" at the end of the expected request. The echoed text is pasted into the JSON
  // as it is, so a value with a quote or a backslash would need its own escaping here.
  return Case{std::move(path), query + "&imageSourceId=" + id,
              "/kAPI/element.cgi?action=update&" + key + "=" + sent + "&ImageSourceId=" + id, 200,
              R"({"status":true,")" + key + R"(":")" + echoed + R"("})"};
}

// GoogleTest builds a new fixture for each test, so settings, requests and records changed by one
// test's rows do not reach the next test through these members. A test that starts another camera
// has to stop it itself, as TearDown stops just this one.
class VideoConfigurationRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The console is silenced for the length of a test and TearDown turns it on again, since the
    // setting is not part of the fixture object.
    console::setQuiet(true);
    registerVideoConfigurationRoutes(table);
    camera.setAuth(FakeAuth::digest);
    // These values are what the read rows expect back. A changed value or a sixth key here means
    // changing kFivePictureKeys too.
    for (const char* key : {"Brightness", "Contrast", "Saturation", "Hue", "Sharpness"})
      camera.set(std::string("ImageSource.Sensor.") + key, "50");
    // A valid range gives an explain answer an extra ".Valid" line. The picture read must drop it,
    // while the exposure read must pass the one for FlickerFreq on, so both need one set here.
    camera.setValid("ImageSource.Sensor.Brightness", "0..100");
    camera.set("ImageSource.Exposure.Auto.Method", "PersonDetect");
    camera.set("ImageSource.Sensor.FlickerFreq", "50");
    camera.setValid("ImageSource.Sensor.FlickerFreq", "50|60");
    camera.set("Security.Mode", "Standard");
    camera.setValid("Security.Mode", "Standard|High");
    // The lens requests get this fixed answer unless a row replaces it. It has no key=value line,
    // which is why AbsoluteMove and AutoFocus expect a bare status and lensStatus without an
    // answer expects "failure".
    camera.setCanned("/kAPI/ptzfi.cgi", Reply::text(200, "OK\n", "text/plain"));
    // The listener is opened on the loop thread, with port 0 so that the system picks a free port.
    // The captured this lives in the lambda object and not in the coroutine, and that object ends
    // with this statement, so the coroutine must be finished when onLoop returns.
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttps(address, 0);
      co_return;
    }());
    // Must follow the listening above, because the record takes the camera's port, which is not
    // known before.
    storeRecord("vorpy");
  }
  void TearDown() override {
    // The camera is stopped on the loop thread while the loop still runs; after TearDown the
    // members are destroyed.
    loop.onLoop(camera.stop());
    console::setQuiet(false);
  }

  void storeRecord(const std::string& password) {
    // The 1 selects HTTPS. The two last arguments are the HTTP port, left out here, and the HTTPS
    // port. Saving again under the same MAC changes the password the next request logs in with,
    // and the tests use this to provoke a refusal.
    auto record = std::make_shared<CameraAuthorization>(address, kVideoMac, password, "admin", 1, std::nullopt,
                                                        camera.httpsPort());
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }

  Reply get(const std::string& path, const std::string& more) {
    // The extra query must already be percent-encoded, since it is appended as it stands. With an
    // empty one no "&" is added, so the target ends after the MAC.
    return send(path + "?ipaddress=" + address + "&mac=" + kVideoMac + (more.empty() ? "" : "&" + more));
  }
  // Takes the whole target, for tests that leave out the address or the MAC or give another one.
  Reply send(const std::string& target) { return dispatchOnLoop(loop, table, "GET", target); }
  // The targets that reached the camera with a login.
  std::vector<std::string> received() const { return loggedInTargets(camera); }

  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Names the row in a failure message; without it the checks below would report the same
      // place for each row.
      SCOPED_TRACE(c.path + "?" + c.query);
      // Requests of earlier rows are dropped, so the comparison below sees this row's alone. The
      // camera's settings are kept.
      camera.clearRequests();
      // The answer is set on both addresses, because a row does not say whether its route uses the
      // element or the lens one. The routes still build and send their normal request; just the
      // body that comes back is replaced.
      if (!c.answer.empty()) {
        Fault answer;
        answer.body = c.answer;
        camera.setFault("/kAPI/element.cgi", answer);
        camera.setFault("/kAPI/ptzfi.cgi", answer);
      }
      Reply reply = get(c.path, c.query);
      // Cleared straight after the reply, so that a row without an answer of its own gets the
      // camera's real one again.
      camera.clearFaults();
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.reply);
      // Compares the whole list, so a route that sent its request twice with a login would fail as
      // well as one that sent a wrong target.
      EXPECT_EQ(received(), c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request});
      if (c.request.empty()) {
        // The list above holds logged-in requests only. This count also includes a first try
        // without a login, so it proves that the refusal came before any contact.
        EXPECT_EQ(camera.requestCount(), 0u);
      }
    }
  }

  // Members are destroyed in reverse order: the table and the camera go before the loop they were
  // used on, and the temporary home goes last. Keep this order when adding a member that needs the
  // loop.
  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  RouteTable table;
};

// The order of the groups is part of the test, as the request is compared as text. The reply's
// members below follow the same order.
const std::string kPictureGroups =
    "group=ImageSource.Sensor.Brightness&group=ImageSource.Sensor.Contrast&group=ImageSource.Sensor.Saturation"
    "&group=ImageSource.Sensor.Hue&group=ImageSource.Sensor.Sharpness";
const std::string kFivePictureKeys =
    R"("ImageSource.Sensor.Brightness":"50","ImageSource.Sensor.Contrast":"50","ImageSource.Sensor.Saturation":"50",)"
    R"("ImageSource.Sensor.Hue":"50","ImageSource.Sensor.Sharpness":"50")";

TEST_F(VideoConfigurationRoutes, PictureAdjustment) {
  // The two reads that expect 50 stand before the updates to other values. In the third read the
  // spaces and the carriage return around Hue are trimmed to give "7", Other.Key is not a picture
  // key, and the Contrast line is dropped because its value "a=b" holds a second "=". An empty
  // sensor is left out of this read's request, but an update sends it as "ImageSourceId=".
  run({
      // The read keeps the five keys only (the explain answer also has their ranges).
      {"/api/getPictureAdjustmentData", "imageSourceId=1",
       "/kAPI/element.cgi?action=explain&" + kPictureGroups + "&ImageSourceId=1", 200,
       "{\"status\":true," + kFivePictureKeys + "}"},
      {"/api/getPictureAdjustmentData", "imageSourceId=", "/kAPI/element.cgi?action=explain&" + kPictureGroups, 200,
       "{\"status\":true," + kFivePictureKeys + "}"},
      {"/api/getPictureAdjustmentData", "imageSourceId=1",
       "/kAPI/element.cgi?action=explain&" + kPictureGroups + "&ImageSourceId=1", 200,
       R"({"status":true,"ImageSource.Sensor.Hue":"7"})",
       "Other.Key=1\n ImageSource.Sensor.Hue = 7 \r\nImageSource.Sensor.Contrast=a=b\n"},
      update("/api/updatePictureAdjustmentBrightness", "value=60", "ImageSource.Sensor.Brightness", "60", "60"),
      update("/api/updatePictureAdjustmentContrast", "value=a%20b", "ImageSource.Sensor.Contrast", "a%20b", "a b"),
      update("/api/updatePictureAdjustmentSaturation", "value=40", "ImageSource.Sensor.Saturation", "40", "40", ""),
      update("/api/updatePictureAdjustmentHue", "value=x%26y%3Dz", "ImageSource.Sensor.Hue", "x%26y%3Dz", "x&y=z"),
      update("/api/updatePictureAdjustmentSharpness", "value=20", "ImageSource.Sensor.Sharpness", "20", "20"),
      {"/api/updatePictureAdjustmentDefaults", "value=50&imageSourceId=2",
       "/kAPI/element.cgi?action=update&ImageSource.Sensor.Brightness=50&ImageSource.Sensor.Contrast=50"
       "&ImageSource.Sensor.Saturation=50&ImageSource.Sensor.Hue=50&ImageSource.Sensor.Sharpness=50&ImageSourceId=2",
       200, "{\"status\":true," + kFivePictureKeys + "}"},
      // An error page inside a 200 reply is a failure, for updates and reads alike.
      {"/api/updatePictureAdjustmentHue", "value=1&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.Sensor.Hue=1&ImageSourceId=1", 500, kInvalidData,
       "Error 400: Bad Request\n"},
      {"/api/getPictureAdjustmentData", "imageSourceId=1",
       "/kAPI/element.cgi?action=explain&" + kPictureGroups + "&ImageSourceId=1", 500, kInvalidData,
       "\n[Error] group not found\n"},
      // One refused setting of several fails the update, wherever its error line stands; a read of a
      // camera that lacks one of the groups answers the others.
      {"/api/updatePictureAdjustmentDefaults", "value=50&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.Sensor.Brightness=50&ImageSource.Sensor.Contrast=50"
       "&ImageSource.Sensor.Saturation=50&ImageSource.Sensor.Hue=50&ImageSource.Sensor.Sharpness=50&ImageSourceId=1",
       500, kInvalidData, "ImageSource.Sensor.Brightness=50\nImageSource.Sensor.Contrast=50\nError 400: Invalid value for Hue\n"},
      {"/api/getPictureAdjustmentData", "imageSourceId=1",
       "/kAPI/element.cgi?action=explain&" + kPictureGroups + "&ImageSourceId=1", 200,
       R"({"status":true,"ImageSource.Sensor.Contrast":"50"})",
       "[Error 400]: param value ImageSource.Sensor.Hue\nImageSource.Sensor.Contrast=50\n"},
  });
}

TEST_F(VideoConfigurationRoutes, ExposureDayAndNightWhiteBalance) {
  // Ends in "ImageSourceId=" so that a row adds its sensor number. Used as it is, it is the
  // request for an empty sensor, which this read sends, unlike the picture read.
  const std::string exposureRead =
      "/kAPI/element.cgi?action=explain&group=ImageSource.Exposure.Auto.Method&group=ImageSource.Exposure.Auto.MaxExp"
      "&group=ImageSource.Exposure.Auto.MinExp&group=ImageSource.Exposure.Auto.Offset"
      "&group=ImageSource.Exposure.Auto.MaxGain&group=ImageSource.Exposure.Manual.IrisLevel"
      "&group=ImageSource.Exposure.Manual.Time&group=ImageSource.Exposure.Manual.Gain"
      "&group=ImageSource.Sensor.FlickerFreq&group=ImageSource.Sensor.Flickerless&ImageSourceId=";
  // Without iris lines, the iris level and its range end the reply, empty.
  const std::string exposureReply =
      R"({"status":true,"ImageSource.Exposure.Auto.Method":"PersonDetect","ImageSource.Sensor.FlickerFreq":"50",)"
      R"("ImageSource.Sensor.FlickerFreq.Valid":"50|60","ImageSource.Exposure.Manual.IrisLevel":"",)"
      R"("ImageSource.Exposure.Manual.IrisLevel.Valid":""})";
  // The iris members are filled in as empty at the end only when the camera gave none; when it
  // did, as in the third row, they keep the camera's order with the range first. Values from the
  // browser are encoded, so 1/30 leaves as 1%2F30, but the fixed defaults go out with a plain
  // slash. With mode "auto" the two thresholds in the query are ignored, so the expected request
  // holds the mode alone.
  run({
      {"/api/getPictureProfileExposureData", "imageSourceId=1", exposureRead + "1", 200, exposureReply},
      {"/api/getPictureProfileExposureData", "imageSourceId=", exposureRead, 200, exposureReply},
      {"/api/getPictureProfileExposureData", "imageSourceId=1", exposureRead + "1", 200,
       R"({"status":true,"ImageSource.Exposure.Manual.IrisLevel.Valid":"1..5","ImageSource.Exposure.Manual.IrisLevel":"2"})",
       "ImageSource.Exposure.Manual.IrisLevel.Valid=1..5\nImageSource.Exposure.Manual.IrisLevel=2\n"},
      update("/api/exposureProfile", "exposureProfile=manual", "ImageSource.Exposure.Mode", "manual", "manual"),
      update("/api/upDateExposureMethod", "exposureMethodType=Center", "ImageSource.Exposure.Auto.Method", "Center",
             "Center"),
      update("/api/upDateMinExposure", "minExposure=1/30", "ImageSource.Exposure.Auto.MinExp", "1%2F30", "1/30"),
      update("/api/upDateMaxExposure", "maxExposure=1/7.5", "ImageSource.Exposure.Auto.MaxExp", "1%2F7.5", "1/7.5"),
      update("/api/updateExposureOffset", "exposureOffset=-1.5", "ImageSource.Exposure.Auto.Offset", "-1.5", "-1.5"),
      update("/api/upDateMaxGain", "maxGain=51db", "ImageSource.Exposure.Auto.MaxGain", "51db", "51db"),
      update("/api/upDateManualIris", "manualIris=3", "ImageSource.Exposure.Manual.IrisLevel", "3", "3"),
      update("/api/upDateExposureTime", "exposureTime=1/30", "ImageSource.Exposure.Manual.Time", "1%2F30", "1/30"),
      update("/api/upDateManualGain", "manualGain=6db", "ImageSource.Exposure.Manual.Gain", "6db", "6db"),
      update("/api/upDateWBMode", "mode=manual", "ImageSource.WB.Mode", "manual", "manual"),
      update("/api/upDateWBManualRGain", "value=120", "ImageSource.WB.Manual.RGain", "120", "120"),
      update("/api/upDateWBManualBGain", "value=90", "ImageSource.WB.Manual.BGain", "90", "90"),
      update("/api/upDateDTNConfiguredThreshold", "value=10", "ImageSource.Device.DayNight.DTNConfiguredThreshold",
             "10", "10"),
      update("/api/upDateNTDConfiguredThreshold", "value=20", "ImageSource.Device.DayNight.NTDConfiguredThreshold",
             "20", "20"),
      // The thresholds go with the mode "Auto" only (exact case), even when empty.
      update("/api/upDateNightMode", "mode=auto&dtnConfigThreshold=10&ntdConfigThreshold=20",
             "ImageSource.Device.DayNight.Mode", "auto", "auto"),
      {"/api/upDateNightMode", "mode=Auto&dtnConfigThreshold=&ntdConfigThreshold=&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.Device.DayNight.Mode=Auto"
       "&ImageSource.Device.DayNight.DTNConfiguredThreshold=&ImageSource.Device.DayNight.NTDConfiguredThreshold="
       "&ImageSourceId=1",
       200,
       R"({"status":true,"ImageSource.Device.DayNight.Mode":"Auto",)"
       R"("ImageSource.Device.DayNight.DTNConfiguredThreshold":"","ImageSource.Device.DayNight.NTDConfiguredThreshold":""})"},
      // Thirteen fixed pairs, the iris level twice.
      {"/api/upDatePictureBasicExposureDefault", "imageSourceId=2",
       "/kAPI/element.cgi?action=update&ImageSource.Sensor.Flickerless=Off&ImageSource.Exposure.Mode=auto"
       "&ImageSource.Exposure.Auto.Method=PersonDetect&ImageSource.Exposure.Auto.MinExp=1/10000"
       "&ImageSource.Exposure.Auto.MaxExp=1/7.5&ImageSource.Exposure.Auto.Offset=0.0"
       "&ImageSource.Exposure.Manual.IrisLevel=1&ImageSource.Exposure.Manual.Time=1/30"
       "&ImageSource.Exposure.Manual.Gain=0db&ImageSource.Exposure.Auto.MaxGain=51db"
       "&ImageSource.Exposure.Auto.WdrMode=Off&ImageSource.Sensor.FlickerFreq=60"
       "&ImageSource.Exposure.Manual.IrisLevel=1&ImageSourceId=2",
       200, R"({"status":true,"ImageSource.Exposure.Manual.IrisLevel":"1"})",
       "ImageSource.Exposure.Manual.IrisLevel=1\n"},
      {"/api/upDateWBMode", "mode=auto&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.WB.Mode=auto&ImageSourceId=1", 500, kInvalidData,
       "Error 500: Internal Server Error\n"},
  });
}

TEST_F(VideoConfigurationRoutes, StabilisationFlickerCorridorAndAnyKey) {
  // The routes differ in how much of the answer they pass on. The stabilisation read and
  // updateFequency return the extra lines too, such as "Extra" and "Other", while the corridor and
  // free-key updates keep just the key they wrote. The two stabilisation routes send no
  // ImageSourceId. The rotation is compared with exact case: 90DEG is sent, 90deg is refused
  // without contact. An empty value is allowed for a free key, but a missing key is not.
  run({
      {"/api/updateImageStabilizationLevel", "level=2",
       "/kAPI/element.cgi?action=update&ImageSource.Device.EIS.Mode=2", 200,
       R"({"status":true,"ImageSource.Device.EIS.Mode":"2"})"},
      {"/api/getImageStabilizationData", "", "/kAPI/element.cgi?action=Read&group=ImageSource.Device.EIS.Mode", 200,
       R"({"status":true,"ImageSource.Device.EIS.Mode":"On","Extra":"1"})",
       "ImageSource.Device.EIS.Mode=On\nExtra=1\n"},
      update("/api/updateFlickerless", "flickerless=On", "ImageSource.Sensor.Flickerless", "On", "On"),
      {"/api/updateFlickerless", "imageSourceId=1", "", 500, kInvalidParameter},
      {"/api/updateFequency", "frequnecy=50&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.Sensor.FlickerFreq=50&ImageSourceId=1", 200,
       R"({"status":true,"ImageSource.Sensor.FlickerFreq":"50","Other":"x"})",
       "ImageSource.Sensor.FlickerFreq=50\nOther=x\n"},
      {"/api/updateCorridorMode", "rotation=90deg&imageSourceId=1", "", 500, kInvalidParameter},
      {"/api/updateCorridorMode", "imageSourceId=1", "", 500, kInvalidParameter},
      {"/api/updateCorridorMode", "rotation=90DEG&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=90DEG&ImageSourceId=1", 200,
       R"({"status":true,"ImageSource.Sensor.Rotation":"90DEG"})", "Other=1\nImageSource.Sensor.Rotation=90DEG\n"},
      {"/api/updateElementCgiKeyValue", "key=Stream.1.H264.GOP&value=30&imageSourceId=1",
       "/kAPI/element.cgi?action=update&Stream.1.H264.GOP=30&ImageSourceId=1", 200,
       R"({"status":true,"Stream.1.H264.GOP":"30"})", "Stream.1.H264.GOP=30\nStream.1.H264.Quality=5\n"},
      {"/api/updateElementCgiKeyValue", "key=Stream.1.H264.GOP&value=&imageSourceId=1",
       "/kAPI/element.cgi?action=update&Stream.1.H264.GOP=&ImageSourceId=1", 200,
       R"({"status":true,"Stream.1.H264.GOP":""})"},
      // A key from the browser adds no structure to the request.
      {"/api/updateElementCgiKeyValue", "key=A%26action%3Dreboot&value=1&imageSourceId=1",
       "/kAPI/element.cgi?action=update&A%26action%3Dreboot=1&ImageSourceId=1", 200, R"({"status":true})"},
      {"/api/updateElementCgiKeyValue", "value=1&imageSourceId=1", "", 500, kInvalidParameter},
      {"/api/updateFlickerless", "flickerless=Off&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.Sensor.Flickerless=Off&ImageSourceId=1", 500, kInvalidData,
       "[Error 400] Invalid value\n"},
      {"/api/getImageStabilizationData", "", "/kAPI/element.cgi?action=Read&group=ImageSource.Device.EIS.Mode", 500,
       kInvalidData, "Error 400: unknown action\n"},
  });
}

TEST_F(VideoConfigurationRoutes, SecurityMode) {
  // Both rows expect an explain request, so this route reads the mode and writes nothing. An
  // answer without Security.Mode is still a success and leaves the bare status, since other keys
  // are not passed on.
  run({
      {"/api/saveSecurityConfiguration", "imageSourceId=2",
       "/kAPI/element.cgi?action=explain&group=Security.Mode&ImageSourceId=2", 200,
       R"({"status":true,"Security.Mode":"Standard"})"},
      {"/api/saveSecurityConfiguration", "imageSourceId=",
       "/kAPI/element.cgi?action=explain&group=Security.Mode&ImageSourceId=", 200, R"({"status":true})",
       "Security.Other=1\n"},
  });
}

TEST_F(VideoConfigurationRoutes, StreamSettings) {
  // Built in the order the route asks for its groups, because the request is compared as one text.
  // The stream number 3 must match the streamNumber in the rows below.
  std::string streamRead = "/kAPI/element.cgi?action=explain&group=Stream.3.Codec&group=Stream.3.FrameRate"
                           "&group=Stream.3.Resolution";
  // The plain codecs add five groups each and the "Plus" ones six, because of MaxGOP: 5+6+5+6 =
  // 22. With the three groups before the loop and Stream.Count after it, the request has 26.
  for (std::string codec : {"H264", "H264Plus", "H265", "H265Plus"}) {
    for (const char* e : {"RateControl", "Quality", "GOP", "CBRBitrate", "CVBRMaxBitrate"})
      streamRead += "&group=Stream.3." + codec + "." + e;
    if (codec.ends_with("Plus")) streamRead += "&group=Stream.3." + codec + ".MaxGOP";
  }
  streamRead += "&group=Stream.Count&ImageSourceId=1";
  const std::string sourceRead = "/kAPI/element.cgi?action=explain&group=ImageSource&ImageSourceId=1";
  // Stream.N.FrameRate becomes the number StreamFrameRate, so "25fps" fails the read with a
  // message that quotes it, while an error page gives the general text. Without a Stream.Count
  // line the stream read still lists streams 1 and 2, but the image source read answers an empty
  // list. The updates build their key from the query: stream 2, codec H265 and quality give
  // Stream.2.H265.Quality, so a missing codec is refused before sending.
  run({
      {"/api/getStream", "streamNumber=3&imageSourceId=1", streamRead, 200, goldenJson("stream_detail.json"),
       golden("stream_detail.txt")},
      {"/api/getImageSource", "imageSourceId=1", sourceRead, 200, goldenJson("image_source.json"),
       golden("image_source.txt")},
      {"/api/getImageSource", "imageSourceId=1", sourceRead, 200,
       R"({"status":true,"ImageSource.Sensor.Flickerless":"On","streamNumber":[]})",
       "ImageSource.Sensor.Flickerless=On\n"},
      // A fractional frame rate is a number; a frame rate that is no number fails the read.
      {"/api/getStream", "streamNumber=3&imageSourceId=1", streamRead, 200,
       R"({"status":true,"StreamFrameRate":29.97,"streamNumber":[1,2]})", "Stream.3.FrameRate=29.97\n"},
      {"/api/getStream", "streamNumber=3&imageSourceId=1", streamRead, 200,
       R"({"status":true,"StreamFrameRate":7.5,"streamNumber":[1,2]})", "Stream.3.FrameRate=7.5\n"},
      {"/api/getStream", "streamNumber=3&imageSourceId=1", streamRead, 500,
       R"({"status":false,"error":"Invalid data format: Invalid number: \"25fps\""})", "Stream.3.FrameRate=25fps\n"},
      {"/api/getStream", "streamNumber=3&imageSourceId=1", streamRead, 500, kInvalidData, "Error 500\n"},
      // A camera without the "Plus" codecs answers their groups with error lines.
      {"/api/getStream", "streamNumber=3&imageSourceId=1", streamRead, 200,
       R"({"status":true,"StreamFrameRate":7.5,"streamNumber":[1,2]})",
       "[Error 400]: param value Stream.3.H264Plus.RateControl\nStream.3.FrameRate=7.5\n"},
      {"/api/getStream", "imageSourceId=1", "", 500, kInvalidParameter},
      {"/api/updateQuality", "streamNumber=2&codec=H265&quality=5&imageSourceId=1",
       "/kAPI/element.cgi?action=update&Stream.2.H265.Quality=5&ImageSourceId=1", 200,
       R"({"status":true,"Stream.2.H265.Quality":"5"})"},
      {"/api/updateRateControl", "streamNumber=1&codec=H264&rateControl=CBR&imageSourceId=1",
       "/kAPI/element.cgi?action=update&Stream.1.H264.RateControl=CBR&ImageSourceId=1", 200,
       R"({"status":true,"Stream.1.H264.RateControl":"CBR"})"},
      {"/api/updateRateControl", "streamNumber=1&rateControl=CBR&imageSourceId=1", "", 500, kInvalidParameter},
  });
}

TEST_F(VideoConfigurationRoutes, LensAndWideDynamicRange) {
  const std::string lensGolden = golden("lens_explain.txt");
  // The focus may be 0 to 100, both ends included, so 100.5 and -1 send nothing. It goes out as a
  // decimal number: 100 becomes "100.0" and 12.25 stays as it is. ptzStatus keeps focus and zoom
  // and drops "moving". A settings answer with no parameters is still a 200, with status false and
  // a message, whereas a range that is no number, like [a..b], is a 500.
  run({
      {"/api/absoluteMove", "focus=100&imageSourceId=1", "/kAPI/ptzfi.cgi?action=AbsoluteMove&focus=100.0&ImageSourceId=1",
       200, R"({"status":true})"},
      {"/api/absoluteMove", "focus=12.25&imageSourceId=1",
       "/kAPI/ptzfi.cgi?action=AbsoluteMove&focus=12.25&ImageSourceId=1", 200, R"({"status":true})"},
      {"/api/absoluteMove", "focus=0&imageSourceId=1", "/kAPI/ptzfi.cgi?action=AbsoluteMove&focus=0.0&ImageSourceId=1",
       200, R"({"status":true})"},
      {"/api/absoluteMove", "focus=100.5&imageSourceId=1", "", 500, kInvalidParameter},
      {"/api/absoluteMove", "focus=-1&imageSourceId=1", "", 500, kInvalidParameter},
      // Without a focus position nothing moves.
      {"/api/absoluteMove", "imageSourceId=1", "", 500, kInvalidParameter},
      {"/api/ptzStatus", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=Status&ImageSourceId=1", 200,
       R"({"status":true,"focus":"50.0","zoom":"3"})", "moving=0\nfocus=50.0\nzoom=3\n"},
      {"/api/lensStatus", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=Lens&Status&ImageSourceId=1", 200,
       R"({"status":true,"lensStatus":"Ready"})", "Status=Ready\n"},
      {"/api/lensStatus", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=Lens&Status&ImageSourceId=1", 200,
       R"({"status":true,"lensStatus":"failure"})"},
      {"/api/videoAutoFocus", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=AutoFocus&ImageSourceId=1", 200,
       R"({"status":true})"},
      {"/api/startCalibration", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=Lens&Calibrate&ImageSourceId=1", 200,
       R"({"status":true,"Calibration":"started"})", "Calibration=started\n"},
      {"/api/pictureSettingStatus", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=Explain&ImageSourceId=1", 200,
       goldenJson("lens_explain.json"), lensGolden},
      {"/api/pictureSettingStatus", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=Explain&ImageSourceId=1", 200,
       R"({"status":false,"message":"No picture settings found"})", "Commands:\nParams:\n"},
      {"/api/pictureSettingStatus", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=Explain&ImageSourceId=1", 500,
       R"({"status":false,"error":"Invalid data format: Invalid number: \"a\""})", "Params:\nfocus.Valid=[a..b]\n"},
      {"/api/pictureSettingStatus", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=Explain&ImageSourceId=1", 500,
       kInvalidData, "Error 400: Bad Request\n"},
      {"/api/enableWDR", "wdrType=On&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.Exposure.Auto.WdrMode=On&ImageSourceId=1", 200,
       R"({"status":true,"ImageSource.Exposure.Auto.WdrMode":"On"})"},
      {"/api/enableWDR", "imageSourceId=1", "", 500, kInvalidParameter},
      {"/api/videoAutoFocus", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=AutoFocus&ImageSourceId=1", 500, kInvalidData,
       "[Error] busy\n"},
  });
}

// One exchange per request pattern: the plain update, the direct read (which names its content type),
// the stream read and the lens request. Each logs in with the stored record and reports a refusal.
TEST_F(VideoConfigurationRoutes, EachRequestPatternLogsInWithTheRecord) {
  // namesXml says whether the request is expected to carry the XML content type. In this table
  // that is true for the direct read alone, and the check below fails in both directions, so a
  // content type added to another pattern shows up too.
  struct Pattern {
    const char* path;
    const char* query;
    bool namesXml;
  } patterns[] = {
      {"/api/updatePictureAdjustmentHue", "value=1&imageSourceId=1", false},
      {"/api/getPictureAdjustmentData", "imageSourceId=1", true},
      {"/api/getStream", "streamNumber=1&imageSourceId=1", false},
      {"/api/ptzStatus", "imageSourceId=1", false},
  };
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.path);
    NegotiatingHttpClient::forgetAcceptedLogins();  // each pattern meets the camera for the first time
    // Needed in each pass, because the end of the pass before left the wrong password in the
    // record.
    storeRecord("vorpy");
    camera.clearRequests();
    EXPECT_EQ(get(p.path, p.query).status, 200u);
    auto requests = camera.requests();
    // An ASSERT and not an EXPECT, since the lines below index the second request and must not run
    // on a shorter list.
    ASSERT_EQ(requests.size(), 2u);  // the challenge, then the answer to it
    const std::string_view login = requests[1].headers.get("Authorization").value_or("");
    EXPECT_TRUE(login.starts_with("Digest ") && login.find("username=\"admin\"") != login.npos) << login;
    // A request without the header counts as an empty content type, which does not start with the
    // XML one, so the result is false and matches the patterns that name none.
    EXPECT_EQ(requests[1].headers.get("Content-Type").value_or("").starts_with("application/xml"), p.namesXml);
    EXPECT_TRUE(requests[1].https);

    // The camera has just accepted a login from this address, and that is not forgotten here. The
    // refusal must come all the same, which shows that the changed record is used and not the
    // earlier login.
    storeRecord("wrong");
    EXPECT_EQ(get(p.path, p.query).body, R"({"status":false,"error":"Failed to fetch data: 401"})");
  }
}

// The request's address with the stored record's scheme and port, over IPv4 and IPv6.
TEST_F(VideoConfigurationRoutes, TheRecordChoosesSchemeAndPortTheRequestChoosesTheAddress) {
  // Adds a plain HTTP listener beside the HTTPS one from SetUp, on the same address but with its
  // own port, so that the record's choice of scheme decides which of the two is reached.
  loop.onLoop([this]() -> Task<void> {
    camera.listenHttp(address, 0);
    co_return;
  }());
  // 0 means HTTP; 1 and 2 both mean HTTPS.
  struct Row {
    int httpOrhttps;
    bool https;
  } rows[] = {{0, false}, {1, true}, {2, true}};
  for (const auto& row : rows) {
    // The record names another address: the request's own is the one used.
    auto record = std::make_shared<CameraAuthorization>("127.0.0.254", kVideoMac, "vorpy", "admin", row.httpOrhttps,
                                                        camera.httpPort(), camera.httpsPort());
    // The record is found by its MAC, so this replaces the one from SetUp even though its address
    // differs. Nothing of this test listens on that address, so a route that used it would not
    // reach the camera.
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
    camera.clearRequests();
    EXPECT_EQ(get("/api/updateImageStabilizationLevel", "level=1").status, 200u) << row.httpOrhttps;
    // back() on an empty list is undefined behaviour, so the test stops here if nothing arrived.
    ASSERT_FALSE(camera.requests().empty());
    EXPECT_EQ(camera.requests().back().https, row.https) << row.httpOrhttps;
  }

  // A second camera, because the fixture's one listens on an IPv4 address. It needs its own Digest
  // setting, and its port is known only after it listens, so the record is made after that.
  FakeCamera v6;
  v6.setAuth(FakeAuth::digest);
  loop.onLoop([&]() -> Task<void> {
    v6.listenHttps("::1", 0);
    co_return;
  }());
  auto record = std::make_shared<CameraAuthorization>("::1", kVideoMac, "vorpy", "admin", 1, std::nullopt, v6.httpsPort());
  loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  // Uses send(), as get() would put the fixture's IPv4 address into the query.
  EXPECT_EQ(send("/api/getPictureAdjustmentData?ipaddress=::1&mac=" + std::string(kVideoMac) + "&imageSourceId=1").status,
            200u);
  // Two requests are the challenge and the answer to it.
  EXPECT_EQ(v6.requestCount(), 2u);
  // TearDown does not know this local camera, so it has to be stopped on the loop before it goes
  // out of scope.
  loop.onLoop(v6.stop());
}

TEST_F(VideoConfigurationRoutes, RequiredParametersAndRecordsFailTheHandler) {
  // Missing where the handler requires it, a focus that is no number, no stored record, an address
  // that is not an IP literal: the plain-text 500, and nothing reaches the camera.
  EXPECT_THROW(get("/api/updatePictureAdjustmentHue", "imageSourceId=1"), MissingParameter);
  // Here the value is given and the sensor is absent. An empty sensor would have been accepted, as
  // the update rows with an empty id show.
  EXPECT_THROW(get("/api/updatePictureAdjustmentHue", "value=1"), MissingParameter);
  // Mode "Auto" needs both thresholds to be present, though they may be empty; here the second one
  // is absent.
  EXPECT_THROW(get("/api/upDateNightMode", "mode=Auto&dtnConfigThreshold=1&imageSourceId=1"), MissingParameter);
  // The same route answers a missing rotation with the "Invalid parameter" reply, but a missing
  // sensor throws.
  EXPECT_THROW(get("/api/updateCorridorMode", "rotation=OFF"), MissingParameter);
  EXPECT_THROW(get("/api/getStream", "streamNumber=1"), MissingParameter);
  // Text that is no number throws, unlike 100.5, which is a number out of range and gets a reply.
  // The exact exception type is left open.
  EXPECT_THROW(get("/api/absoluteMove", "focus=abc&imageSourceId=1"), std::exception);
  EXPECT_THROW(send("/api/saveSecurityConfiguration?mac=" + std::string(kVideoMac) + "&imageSourceId=1"), MissingParameter);
  // The address is right but no record has this MAC, so there is no login to use and the call
  // fails before the camera is contacted.
  EXPECT_THROW(send("/api/updateFlickerless?ipaddress=" + address + "&mac=00:00:00:00:00:09&flickerless=On"
                    "&imageSourceId=1"),
               CustomError);
  // A host name is treated like an absent address: the routes take IP literals here.
  EXPECT_THROW(send("/api/getImageStabilizationData?ipaddress=camera.example&mac=" + std::string(kVideoMac)),
               MissingParameter);
  // Where the operation checks the address and MAC, their absence is "Invalid parameter".
  EXPECT_EQ(send("/api/ptzStatus?mac=" + std::string(kVideoMac) + "&imageSourceId=1").body, kInvalidParameter);
  // The same host name as above, but on a route whose operation makes the check, so the browser
  // gets a JSON reply and no exception leaves the handler.
  EXPECT_EQ(send("/api/updateFlickerless?ipaddress=camera.example&mac=" + std::string(kVideoMac) +
                 "&flickerless=On&imageSourceId=1").body,
            kInvalidParameter);
  // Nothing was cleared in this test, so the zero covers all the calls above, those that threw and
  // those that were answered.
  EXPECT_EQ(camera.requestCount(), 0u);
}

}  // namespace
}  // namespace cvm::test
