// The Analytics menu of a bulk run against a fake camera: golden reports and request logs, a camera
// without a record, a sensor whose engine the camera does not name, and a failure in each kind of step.
#include "bulk_scripted_camera.hpp"

namespace cvm::test {
namespace {

// A bare JSON member without braces, so that both templates can splice it between their other
// members. The commas around it are supplied by the templates.
const std::string kFeatures = R"("analytics_managed_feature":["Motion Detection","Tamper Detection","Face Detection",)"
                              R"("AI Object Detection","Stream Redaction","Stream1 AI Privacy Mask","Stream2 AI Privacy Mask"])";

// A complete object for one sensor, used as sensor 1 in both templates. The confidence 62.5 is
// deliberately no whole number, so the golden logs also fix how a fraction is sent.
const std::string kSensorOne = R"({"motion_detection":true,"tamper_detection":false,"face_detection":true,)"
    R"("ai_Object_Detection":{"enable_ai":true,"minimum_confidence":62.5},)"
    R"("ai_privacy_mask":{"stream_redaction":{"redaction_class":"Face","minimum_confidence":62.5},)"
    R"("stream1_ai_privacy_mask":{"enable":true,"strength":"Light"},"stream2_ai_privacy_mask":{"enable":false,"strength":"Strong"}}})";

const std::string kSingle = R"({"sensor":"Single Sensor Camera","selected_menus":["Analytics"],)" + kFeatures +
                            R"(,"analytics":{"1":)" + kSensorOne + "}}";

// Sensors 1, 2 and 4; the camera names the engines of sensors 1 and 2 only.
const std::string kMulti = R"({"sensor":"Multi Sensor Camera","selected_menus":["Analytics"],)" + kFeatures +
    R"(,"analytics":{"1":)" + kSensorOne +
    R"(,"2":{"motion_detection":false,"tamper_detection":true,"face_detection":false,)"
    R"("ai_Object_Detection":{"enable_ai":false,"minimum_confidence":50},)"
    R"("ai_privacy_mask":{"stream_redaction":{"redaction_class":"Person","minimum_confidence":50},)"
    R"("stream1_ai_privacy_mask":{"enable":true,"strength":"Medium"}}},)"
    R"("4":{"motion_detection":true,"tamper_detection":true,"face_detection":true,)"
    R"("ai_Object_Detection":{"enable_ai":true,"minimum_confidence":70},)"
    R"("ai_privacy_mask":{"stream2_ai_privacy_mask":{"enable":true,"strength":"Light"}}}}})";

// Gives the fake camera the lines that both kinds of engine lookup read: engine names for a single
// sensor, resource groups for a multi sensor camera.
class BulkAnalytics : public BulkScriptedCameraTest {
 protected:
  void SetUp() override {
    BulkScriptedCameraTest::SetUp();
    // Engine 1 has another name, so the single sensor lookup has to go on to engine 3.
    store("Analytics.Engine.1.Name", "MotionEngine");
    store("Analytics.Engine.3.Name", "ObjectTrackingEngineV2");
    store("ResourceGroup.1.AnalyticsEngine.Count", "1");
    store("ResourceGroup.1.AnalyticsEngine.1.Id", "3");
    // The engine is the Id at the index given by Count. Group 2 has Count=2, which selects Id 2
    // and so engine 6; engine 5 is there to show up a lookup that takes the first Id. No group 4
    // is stored, which is why sensor 4's engine steps fail.
    store("ResourceGroup.2.AnalyticsEngine.Count", "2");
    store("ResourceGroup.2.AnalyticsEngine.1.Id", "5");
    store("ResourceGroup.2.AnalyticsEngine.2.Id", "6");
  }
};

// Compares both the report to the client and the ordered list of camera requests, so a changed,
// missing or reordered step shows even if the report stays the same.
TEST_F(BulkAnalytics, FullTemplatesGiveTheGoldenReportsAndRequests) {
  storeRecord();
  for (const auto& [name, tmpl] : {std::pair{"analytics_single", kSingle}, std::pair{"analytics_multi", kMulti}}) {
    clearScript();
    Reply reply = runTemplate(tmpl);
    EXPECT_EQ(reply.status, 200u) << name;
    // The camera's address is taken out before comparing, since the golden file could not hold one
    // that changes between runs.
    const std::string body = withoutAddress(reply.body);
    const std::string log = joined(received());
    EXPECT_EQ(body, golden(std::string(name) + ".json", body)) << name;
    EXPECT_EQ(log, golden(std::string(name) + ".log", log)) << name;
  }
}

// storeRecord is left out on purpose. The run still answers 200 with a full report, and no request
// may reach the camera.
TEST_F(BulkAnalytics, WithoutARecordEveryStepFailsAndTheReportIsKept) {
  Reply reply = runTemplate(kMulti);
  EXPECT_EQ(reply.status, 200u);
  const std::string body = withoutAddress(reply.body);
  EXPECT_EQ(body, golden("analytics_no_record.json", body));
  EXPECT_TRUE(camera.requests().empty());
}

// Each row breaks one step and expects the others to go through. Keys of sensor 1 have no prefix,
// those of sensors 2 and 4 begin with s2 and s4.
TEST_F(BulkAnalytics, AFailureInEachKindOfStepFailsOnlyItsOwnKey) {
  storeRecord();
  struct Case {
    const char* what;
    // Part of a request the camera is to refuse, or null when the row does not use it.
    const char* refuse;
    // A key the camera is to leave out of its answer, or null. A step can fail this way although
    // the request itself was accepted.
    const char* unnamed;
    std::vector<std::string> failed;  // besides sensor 4's two engine keys
  };
  // In the last row the value belongs to the pattern: both sensors set a strength for stream 1,
  // and "=3" matches the one sent for sensor 1 only.
  const Case cases[] = {
      {"motion refused", "Motion.ImageSourceId.2.", nullptr, {"s2motionDetection"}},
      {"tamper not echoed", nullptr, "Alarm.2.Tamper.Enabled", {"s2tamperDetection"}},
      {"face not echoed", nullptr, "FaceDetect.1.Enabled", {"faceDetection"}},
      {"engine confidence refused", "Analytics.Engine.6.MinConfidence", nullptr, {"s2aiObjectDetectionMinConfidence"}},
      {"redaction class refused", "PrivacyZone.Redaction.Class.2.Type", nullptr, {"s2streamRedactionClass"}},
      {"mask strength refused", "Stream.1.Strength=3", nullptr, {"stream1AiPrivacyMaskStrength"}},
  };
  for (const auto& c : cases) {
    clearScript();
    if (c.refuse) refuse(c.refuse);
    if (c.unnamed) leaveUnnamed(c.unnamed);
    const Json body = Json::parse(runTemplate(kMulti).body);
    std::vector<std::string> failed = c.failed;
    // Sensor 4 has no engine in any row, so its two keys are always expected. They go last because
    // arrays compare in order and sensor 4 is handled after the others.
    failed.insert(failed.end(), {"s4aiObjectDetectionEnable", "s4aiObjectDetectionMinConfidence"});
    EXPECT_EQ(body["failed_operations"], Json(failed)) << c.what;
  }
}

TEST_F(BulkAnalytics, TheEngineComesFromTheLookupOrFallsBack) {
  storeRecord();
  // Starts with a comma and closes the whole template, to be appended after the sensor and menu
  // members. Motion, tamper and face are set too, but the feature list names only AI Object
  // Detection, so they must cause no requests.
  const std::string sensorOne = R"(,"analytics_managed_feature":["AI Object Detection"],"analytics":{"1":{)"
                                R"("motion_detection":true,"tamper_detection":true,"face_detection":true,)"
                                R"("ai_Object_Detection":{"enable_ai":true,"minimum_confidence":40}}}})";
  struct Case {
    const char* what;
    const char* sensor;
    std::vector<std::pair<std::string, std::string>> lines;
    const char* sent;  // the engine switch sent, or none
  };
  const Case cases[] = {
      {"single sensor, engine 1 tracks", "Single Sensor Camera", {{"Analytics.Engine.1.Name", "ObjectTrackingEngineV2"}},
       "action=update&Analytics.Engine.1.Enabled=1"},
      {"single sensor, no engine named", "Single Sensor Camera", {{"Analytics.Engine.1.Name", "Other"}},
       "action=update&Analytics.Engine.3.Enabled=1"},
      {"single sensor, an empty answer", "Single Sensor Camera", {}, "action=update&Analytics.Engine.3.Enabled=1"},
      {"multi sensor, an engine that is no number", "Multi Sensor Camera",
       {{"ResourceGroup.1.AnalyticsEngine.Count", "1"}, {"ResourceGroup.1.AnalyticsEngine.1.Id", "x1"}}, nullptr},
  };
  for (const auto& c : cases) {
    clearScript();
    // Removes the lines from SetUp; otherwise engine 3 would still carry the tracking name and the
    // fallback to 3 could not be told from a lookup.
    clearStore();
    for (const auto& [key, value] : c.lines) store(key, value);
    const Json body =
        Json::parse(runTemplate(R"({"sensor":")" + std::string(c.sensor) + R"(","selected_menus":["Analytics"])" + sensorOne).body);
    const std::vector<std::string> log = received();
    // Even a run that fails must have asked the camera which engine to use.
    ASSERT_FALSE(log.empty()) << c.what << ": the lookup";
    if (c.sent) {
      EXPECT_EQ(body["status"], true) << c.what;
      // Three requests are the lookup, the engine switch and the confidence, in that order, so
      // log[1] is the switch. The check also keeps that index in range.
      ASSERT_EQ(log.size(), 3u) << c.what;
      EXPECT_NE(log[1].find(c.sent), std::string::npos) << c.what << ": " << log[1];
    } else {
      // An engine id such as "x1" does not fall back to engine 3: both engine steps fail and
      // nothing is sent after the lookup.
      EXPECT_EQ(body["failed_operations"], Json({"aiObjectDetectionEnable", "aiObjectDetectionMinConfidence"})) << c.what;
      EXPECT_EQ(log.size(), 1u) << c.what;
    }
  }
}

}  // namespace
}  // namespace cvm::test
