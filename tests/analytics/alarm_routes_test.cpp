// The tamper and blur alarm routes: the request each one sends, the keys each one answers, and the
// image sources they accept.
#include "analytics_fixture.hpp"

namespace cvm::test {
namespace {

using AlarmRoutes = AnalyticsRoutes;

// Each row gives a route, its query and the one camera target it must produce. An image source id
// becomes the alarm number in the element name, as in Alarm.2.Tamper.Enabled, and an empty one
// leaves the number out, as in Alarm.Tamper.Enabled. The get routes use action=explain and the
// update routes action=update.
TEST_F(AlarmRoutes, EachRouteSendsItsRequest) {
  // The tail after the element differs by route and is compared exactly: "&ImageSourceId=2" for
  // most, "&imageSourceId=3" for updateDurationTamper, none for updateThresholdTamper.
  // updateBlurDetectionDuration sends the tail with a number but drops it when the id is empty,
  // while updateOutOfFocusDuration keeps an empty "&ImageSourceId=".
  const std::vector<SentCase> cases = {
      {"/api/updateEnabledTamperDetection", "enable=1&imageSourceId=2",
       "/kAPI/element.cgi?action=update&Alarm.2.Tamper.Enabled=1&ImageSourceId=2"},
      {"/api/updateEnabledTamperDetection", "enable=1&imageSourceId=",
       "/kAPI/element.cgi?action=update&Alarm.Tamper.Enabled=1&ImageSourceId="},
      {"/api/getEnabledTamperDetection", "imageSourceId=2", "/kAPI/element.cgi?action=explain&group=Alarm.2.Tamper.Enabled"},
      {"/api/updateThresholdTamper", "threshold=30&imageSourceId=3",
       "/kAPI/element.cgi?action=update&Alarm.3.Tamper.Threshold=30"},
      {"/api/getThresholdTamper", "imageSourceId=", "/kAPI/element.cgi?action=explain&group=Alarm.Tamper.Threshold"},
      {"/api/updateDurationTamper", "duration=5&imageSourceId=3",
       "/kAPI/element.cgi?action=update&Alarm.3.Tamper.Duration=5&imageSourceId=3"},
      {"/api/updateDurationTamper", "duration=5&imageSourceId=",
       "/kAPI/element.cgi?action=update&Alarm.Tamper.Duration=5&imageSourceId="},
      {"/api/getDurationTamper", "imageSourceId=1", "/kAPI/element.cgi?action=explain&group=Alarm.1.Tamper.Duration"},
      // Values reach the camera encoded: a blank or "&" adds no structure.
      {"/api/updateTamperAction", "action=a%26b%20c&imageSourceId=4",
       "/kAPI/element.cgi?action=update&Alarm.4.Tamper.Action=a%26b%20c&ImageSourceId=4"},
      {"/api/getTamperAction", "imageSourceId=4",
       "/kAPI/element.cgi?action=explain&group=Alarm.4.Tamper.Action&ImageSourceId=4"},
      {"/api/updateImageTooBrightEnabled", "enable=0&imageSourceId=1",
       "/kAPI/element.cgi?action=update&Alarm.1.Tamper.ImageTooBright.Enabled=0&ImageSourceId=1"},
      {"/api/getImageTooBrightEnabled", "imageSourceId=",
       "/kAPI/element.cgi?action=explain&group=Alarm.Tamper.ImageTooBright.Enabled&ImageSourceId="},
      {"/api/updateBrightAlarmThreshold", "threshold=80&imageSourceId=1",
       "/kAPI/element.cgi?action=update&Alarm.1.Tamper.ImageTooBright.Threshold=80&ImageSourceId=1"},
      {"/api/getBrightAlarmThreshold", "imageSourceId=1",
       "/kAPI/element.cgi?action=explain&group=Alarm.1.Tamper.ImageTooBright.Threshold&ImageSourceId=1"},
      {"/api/updateImageTooDarkEnabled", "enable=1&imageSourceId=2",
       "/kAPI/element.cgi?action=update&Alarm.2.Tamper.ImageTooDark.Enabled=1&ImageSourceId=2"},
      {"/api/getImageTooDarkEnabled", "imageSourceId=2",
       "/kAPI/element.cgi?action=explain&group=Alarm.2.Tamper.ImageTooDark.Enabled&ImageSourceId=2"},
      {"/api/updateDarkAlarmThreshold", "threshold=10&imageSourceId=2",
       "/kAPI/element.cgi?action=update&Alarm.2.Tamper.ImageTooDark.Threshold=10&ImageSourceId=2"},
      {"/api/getDarkAlarmThreshold", "imageSourceId=2",
       "/kAPI/element.cgi?action=explain&group=Alarm.2.Tamper.ImageTooDark.Threshold&ImageSourceId=2"},
      {"/api/updateEnableBlurDetection", "enable=1&imageSourceId=",
       "/kAPI/element.cgi?action=update&Alarm.OutOfFocus.Enabled=1&ImageSourceId="},
      {"/api/getEnableBlurDetection", "imageSourceId=2",
       "/kAPI/element.cgi?action=explain&group=Alarm.2.OutOfFocus.Enabled&ImageSourceId=2"},
      {"/api/updateSensitivity", "sensitivity=40&imageSourceId=2",
       "/kAPI/element.cgi?action=update&Alarm.2.OutOfFocus.Sensitivity=40&ImageSourceId=2"},
      {"/api/getSensitivity", "imageSourceId=2",
       "/kAPI/element.cgi?action=explain&group=Alarm.2.OutOfFocus.Sensitivity&ImageSourceId=2"},
      {"/api/updateBlurDetectionAction", "action=3&imageSourceId=2",
       "/kAPI/element.cgi?action=update&Alarm.2.OutOfFocus.Action=3&ImageSourceId=2"},
      {"/api/getBlurDetectionAction", "imageSourceId=2",
       "/kAPI/element.cgi?action=explain&group=Alarm.2.OutOfFocus.Action&ImageSourceId=2"},
      {"/api/updateBlurDetectionDuration", "duration=10&imageSourceId=2",
       "/kAPI/element.cgi?action=update&Alarm.2.OutOfFocus.Duration=10&ImageSourceId=2"},
      {"/api/updateBlurDetectionDuration", "duration=10&imageSourceId=",
       "/kAPI/element.cgi?action=update&Alarm.OutOfFocus.Duration=10"},
      {"/api/getBlurDetectionDuration", "imageSourceId=",
       "/kAPI/element.cgi?action=explain&group=Alarm.OutOfFocus.Duration&ImageSourceId="},
      {"/api/updateOutOfFocusDuration", "duration=10&imageSourceId=",
       "/kAPI/element.cgi?action=update&Alarm.OutOfFocus.Duration=10&ImageSourceId="},
      {"/api/getOutOfFocusDuration", "imageSourceId=2",
       "/kAPI/element.cgi?action=explain&group=Alarm.2.OutOfFocus.Duration&ImageSourceId=2"},
  };
  // The whole list of logged-in targets is compared, so a second request fails a row just as a
  // wrong one does. Reply bodies are not compared here; the next test does that.
  expectSent(cases);
}

// Taking out the number maps several alarms to one key, and the last line wins: thresholds of 10
// for alarm 1 and 20 for alarm 2 are answered as "20". Keys a route does not ask for are dropped,
// such as the Threshold line in the getTamperAction row.
TEST_F(AlarmRoutes, RepliesNameTheElementWithoutItsAlarmNumber) {
  // The ".Valid" line is passed on by getDurationTamper and getSensitivity, but not by the two
  // Enabled reads that are given one. A body without any pair still answers status true with no
  // keys, unlike the error page in the last row.
  const std::vector<ReplyCase> cases = {
      {"/api/updateEnabledTamperDetection", "enable=1&imageSourceId=2", "Alarm.2.Tamper.Enabled=1\n",
       R"({"status":true,"Alarm.Tamper.Enabled":"1"})"},
      {"/api/getTamperAction", "imageSourceId=2", "Alarm.2.Tamper.Action=4\nAlarm.2.Tamper.Threshold=9\n",
       R"({"status":true,"Alarm.Tamper.Action":"4"})"},
      {"/api/getThresholdTamper", "imageSourceId=", "Alarm.1.Tamper.Threshold=10\r\nAlarm.2.Tamper.Threshold=20\r\n",
       R"({"status":true,"Alarm.Tamper.Threshold":"20"})"},
      {"/api/getDurationTamper", "imageSourceId=2",
       "Alarm.2.Tamper.Duration=5\nAlarm.2.Tamper.Duration.Valid=int[1,60]\n",
       R"({"status":true,"Alarm.Tamper.Duration":"5","Alarm.Tamper.Duration.Valid":"int[1,60]"})"},
      {"/api/getImageTooDarkEnabled", "imageSourceId=2",
       "Alarm.2.Tamper.ImageTooDark.Enabled=1\nAlarm.2.Tamper.ImageTooDark.Enabled.Valid=bool\n",
       R"({"status":true,"Alarm.Tamper.ImageTooDark.Enabled":"1"})"},
      // A non-digit alarm number is not rewritten, so not answered; a value holding "=" is dropped.
      {"/api/getEnabledTamperDetection", "imageSourceId=", "Alarm.x.Tamper.Enabled=1\nAlarm.1.Tamper.Enabled=a=b\n",
       R"({"status":true})"},
      {"/api/getSensitivity", "imageSourceId=2",
       "Alarm.2.OutOfFocus.Sensitivity=50\nAlarm.2.OutOfFocus.Sensitivity.Valid=int[0,100]\n",
       R"({"status":true,"Alarm.OutOfFocus.Sensitivity":"50","Alarm.OutOfFocus.Sensitivity.Valid":"int[0,100]"})"},
      {"/api/getEnableBlurDetection", "imageSourceId=2", "Alarm.2.OutOfFocus.Enabled=0\nAlarm.2.OutOfFocus.Enabled.Valid=bool\n",
       R"({"status":true,"Alarm.OutOfFocus.Enabled":"0"})"},
      {"/api/getBlurDetectionDuration", "imageSourceId=2", "Alarm.2.OutOfFocus.Duration=10\nOther.Key=1\n",
       R"({"status":true,"Alarm.OutOfFocus.Duration":"10"})"},
      // The OutOfFocusDuration pair answers every key as the camera wrote it.
      {"/api/getOutOfFocusDuration", "imageSourceId=2", "Alarm.2.OutOfFocus.Duration=10\nOther.Key=1\n",
       R"({"status":true,"Alarm.2.OutOfFocus.Duration":"10","Other.Key":"1"})"},
      {"/api/updateOutOfFocusDuration", "duration=10&imageSourceId=2", "Alarm.2.OutOfFocus.Duration=10\nOther.Key=1\n",
       R"({"status":true,"Alarm.2.OutOfFocus.Duration":"10","Other.Key":"1"})"},
      {"/api/getBrightAlarmThreshold", "imageSourceId=1", "no pairs at all", R"({"status":true})"},
      // An error page inside a 200 reply is a failure.
      {"/api/updateTamperAction", "action=1&imageSourceId=1", "Error 400: Bad Request\n",
       R"({"status":false,"error":"Invalid data"})"},
  };
  // The fake answers every element.cgi request with the row's body, so the imageSourceId in the
  // query does not select lines; whatever is missing from the reply was left out by the route. The
  // JSON is compared as text, which also fixes the key order.
  expectElementReplies(cases);
}

TEST_F(AlarmRoutes, OnlySensorNumbersOneToFourAreImageSources) {
  // 0 and 5 lie just outside the range, and 12 starts with an accepted digit. "1." and "%201", a
  // blank before the 1, fail if only part of the value is checked. The last one decodes to
  // "1&ImageSourceId=2", which would add a parameter to the camera request.
  for (const char* source : {"0", "5", "12", "x", "1.", "-1", "%201", "1%26ImageSourceId%3D2"}) {
    // Two changes and one read, across the Tamper and OutOfFocus elements. The x=1 only gives the
    // read a query, so that the rest can be appended with "&" for all three.
    for (const char* route : {"/api/updateEnabledTamperDetection?enable=1", "/api/getSensitivity?x=1",
                              "/api/updateOutOfFocusDuration?duration=3"}) {
      // The source is put in as it stands because it is already percent-encoded. get() would add a
      // second "?", so the target is built here.
      const std::string target = std::string(route) + "&ipaddress=" + address + "&mac=" + kMac + "&imageSourceId=" + source;
      Reply reply = send("GET", target);
      // A bad image source is an answered JSON failure, not an exception as in the calls after the
      // loops. The target is printed to tell the 24 combinations apart.
      EXPECT_EQ(reply.status, 500u) << target;
      EXPECT_EQ(reply.body, R"({"status":false,"error":"Invalid parameter"})") << target;
    }
  }
  // No request at all shows that the value is refused before the exchange with the camera begins.
  EXPECT_EQ(camera.requestCount(), 0u);
  // A missing image source is the plain-text 500; so is a camera without a record.
  EXPECT_THROW(get("/api/getThresholdTamper"), MissingParameter);
  // The image source is valid here and the MAC is not the one SetUp stored, so the missing record
  // is what fails. The exception leaves the dispatch, so there is no reply to compare.
  EXPECT_THROW(send("GET", "/api/getThresholdTamper?imageSourceId=1&ipaddress=" + address + "&mac=02:00:00:00:00:09"),
               CustomError);
  // The count is taken again to cover the two calls that threw.
  EXPECT_EQ(camera.requestCount(), 0u);
}

TEST_F(AlarmRoutes, ExchangeFailuresKeepTheirTexts) {
  // The fault applies to every element.cgi request, and its status must show up in the error text.
  setElementStatus(503);
  EXPECT_EQ(get("/api/getTamperAction", "imageSourceId=1").body, R"({"status":false,"error":"Failed to fetch data: 503"})");
  // Only the fake's login changes; the stored record keeps the old one, so the camera now refuses
  // the Digest login.
  camera.setUser("admin", "other");
  // Without this the 503 set above would still be answered and the 401 would not be seen.
  camera.clearFaults();
  // A refused login has no text of its own: it is reported like any other status.
  EXPECT_EQ(get("/api/getTamperAction", "imageSourceId=1").body, R"({"status":false,"error":"Failed to fetch data: 401"})");
}

}  // namespace
}  // namespace cvm::test
