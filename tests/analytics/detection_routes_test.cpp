// The redaction, face detection and motion detection routes.
#include "analytics_fixture.hpp"

namespace cvm::test {
namespace {

using DetectionRoutes = AnalyticsRoutes;

// Each row pairs a route and its query with the exact camera request it must lead to. Not every
// query value reaches the camera: updateRedactionClass always writes Class.2.Type and
// updateMinConfidence always writes Class.1.MinConfidence, whatever the image source, so neither 2
// nor 3 shows up in those two rows.
TEST_F(DetectionRoutes, EachRouteSendsItsRequest) {
  // An empty imageSourceId has no single meaning. The redaction routes leave ImageSourceId out,
  // updateFaceDetectionAction falls back to ImageSourceId=1, and updateEnhanceFaces writes
  // FaceDetect.1 without naming a source. The two stream switches copy their value to
  // Facedetect.1.Enabled as well, so stream2_enable=0 also turns that key to 0.
  const std::vector<SentCase> cases = {
      {"/api/getSteamDetection", "imageSourceId=2", "/kAPI/element.cgi?action=read&group=PrivacyZone&ImageSourceId=2"},
      {"/api/getSteamDetection", "imageSourceId=", "/kAPI/element.cgi?action=read&group=PrivacyZone"},
      {"/api/updateRedactionClass", "redaction_value=Person&imageSourceId=2",
       "/kAPI/element.cgi?action=update&PrivacyZone.Redaction.Class.2.Type=Person"},
      {"/api/updateMinConfidence", "min_confidence=40&imageSourceId=3",
       "/kAPI/element.cgi?action=update&PrivacyZone.Redaction.Class.1.MinConfidence=40"},
      {"/api/updateSteam1Strenth", "strenth1=5&imageSourceId=2",
       "/kAPI/element.cgi?action=update&PrivacyZone.Redaction.Stream.1.Strength=5&ImageSourceId=2"},
      {"/api/updateSteam2Strenth", "strenth2=5&imageSourceId=",
       "/kAPI/element.cgi?action=update&PrivacyZone.Redaction.Stream.2.Strength=5"},
      {"/api/updateSteam1Detection", "stream1_enable=1&imageSourceId=2",
       "/kAPI/element.cgi?action=update&PrivacyZone.Redaction.Stream.1.Enabled=1&Facedetect.1.Enabled=1&ImageSourceId=2"},
      {"/api/updateSteam2Detection", "stream2_enable=0&imageSourceId=",
       "/kAPI/element.cgi?action=update&PrivacyZone.Redaction.Stream.2.Enabled=0&Facedetect.1.Enabled=0"},
      {"/api/updateFaceDetectionAction", "value=3&imageSourceId=",
       "/kAPI/element.cgi?action=update&FaceDetect.1.Action=3&ImageSourceId=1"},
      {"/api/updateEnhanceFaces", "value=1&imageSourceId=", "/kAPI/element.cgi?action=update&FaceDetect.1.Enhanced=1"},
      {"/api/updateHighLightFaces", "value=1&imageSourceId=3",
       "/kAPI/element.cgi?action=update&FaceDetect.3.BoxEnabled=1&ImageSourceId=3"},
      {"/api/updateEnableFaceDetection", "value=1&imageSourceId=2",
       "/kAPI/element.cgi?action=update&FaceDetect.2.Enabled=1&ImageSourceId=2"},
      {"/api/getFaceDetectionData", "imageSourceId=2", "/kAPI/element.cgi?action=read&group=FaceDetect.2&ImageSourceId=2"},
      {"/api/getFaceDetectionData", "imageSourceId=", "/kAPI/element.cgi?action=read&group=FaceDetect"},
      {"/api/updateMotionDetection/",
       "motion_id=1&motion_enable=1&action=2&motionId_enable=1&mask_value=ff&sensitive=50&imageSourceId=1",
       "/kAPI/element.cgi?action=update&Motion.Enabled=1&Motion.1.Action=2&Motion.1.Enabled=1&Motion.1.Mask=ff"
       "&Motion.1.Sensitivity=50&Motion.ImageSourceId.1.Enabled=1"},
      {"/api/updateMotionDetection/",
       "motion_id=1&motion_enable=1&action=2&motionId_enable=1&mask_value=ff&sensitive=50&imageSourceId=",
       "/kAPI/element.cgi?action=update&Motion.Enabled=1&Motion.1.Action=2&Motion.1.Enabled=1&Motion.1.Mask=ff"
       "&Motion.1.Sensitivity=50"},
      {"/api/getMotionDetection/", "motion_id=3&imageSourceId=2",
       "/kAPI/element.cgi?action=read&group=Motion.Enabled&group=Motion.Count&group=Motion.3"
       "&group=Motion.ImageSourceId.2.Enabled"},
      {"/api/getFaultActions", "", "/kAPI/element.cgi?action=explain&group=Action.Count"},
  };
  expectSent(cases);
  // A route's required parameter is required even where it is not sent.
  EXPECT_THROW(get("/api/updateMinConfidence", "min_confidence=40"), MissingParameter);
}

// Each row gives the route, its query, the body the camera answers with and the JSON the route
// must make of it. Updates with no key lines to return answer a bare success, while an error line
// such as "Error 400: ..." or "[Error] ..." becomes "Invalid data".
TEST_F(DetectionRoutes, Replies) {
  // In the first row MinConfidence=40 and the later MinimumConfidence=45 end as one
  // MinimumConfidence key holding 45. Face replies drop the source number, so
  // FaceDetect.2.Threshold becomes FaceDetect.Threshold, and lines of other sources are left out;
  // an empty source reads those of source 1. A value holding "ErrorCount" is no failure, but the
  // whole body then comes back in "error". Motion replies keep only the asked region, so
  // Motion.2.Mask is missing for motion_id=1.
  const std::vector<ReplyCase> cases = {
      {"/api/getSteamDetection", "imageSourceId=",
       "PrivacyZone.Count=2\nPrivacyZone.Redaction.Class.1.MinConfidence=40\nPrivacyZone.Redaction.Class.2.Type=Face\n"
       "PrivacyZone.Redaction.Class.1.MinimumConfidence=45\n",
       R"({"status":true,"PrivacyZone.Count":"2","PrivacyZone.Redaction.Class.1.MinimumConfidence":"45",)"
       R"("PrivacyZone.Redaction.Class.2.Type":"Face"})"},
      {"/api/getSteamReaction", "", "PrivacyZone.Redaction.Class.1.Type=Face\nPrivacyZone.Redaction.Class.1.Type.Valid=\"A|B\"\r\n",
       R"({"status":true,"data":["A","B"]})"},
      {"/api/getSteamReaction", "", "PrivacyZone.Redaction.Class.1.Type.Valid=\n", R"({"status":true,"data":[""]})"},
      {"/api/getSteamReaction", "", "PrivacyZone.Redaction.Class.1.Type=Face\n",
       R"({"status":false,"error":"Invalid data format: Exception: Key not found in the data"})"},
      // Updates read the body only for an error page.
      {"/api/updateSteam1Strenth", "strenth1=5&imageSourceId=1", "anything at all", R"({"status":true})"},
      {"/api/updateRedactionClass", "redaction_value=x&imageSourceId=1", "Error 400: unknown class\n",
       R"({"status":false,"error":"Invalid data"})"},
      {"/api/updateEnableFaceDetection", "value=1&imageSourceId=2", "FaceDetect.2.Enabled=1\nFaceDetect.2.Note=a=b\n",
       R"({"status":true,"FaceDetect.2.Enabled":"1","FaceDetect.2.Note":"a=b"})"},
      {"/api/updateEnhanceFaces", "value=1&imageSourceId=2", "[Error] not supported\n",
       R"({"status":false,"error":"Invalid data"})"},
      {"/api/getFaceDetectionData", "imageSourceId=2",
       "FaceDetect.2.Threshold=50\nFaceDetect.1.Threshold=10\nFaceDetect.2.Other=1\nFaceDetect.2.Enabled=1\n",
       R"({"status":true,"FaceDetect.Threshold":"50","FaceDetect.Enabled":"1","error":""})"},
      {"/api/getFaceDetectionData", "imageSourceId=",
       "FaceDetect.1.MinFaceSize=20\nFaceDetect.2.MinFaceSize=30\nNote=ErrorCount 0\n",
       R"({"status":true,"FaceDetect.MinFaceSize":"20","error":"FaceDetect.1.MinFaceSize=20\nFaceDetect.2.MinFaceSize=30\nNote=ErrorCount 0\n"})"},
      {"/api/getFaceDetectionData", "imageSourceId=1", "Error 500: internal\n", R"({"status":false,"error":"Invalid data"})"},
      {"/api/getMotionDetection/", "motion_id=1&imageSourceId=2",
       "Motion.Enabled=1\nMotion.Count=4\nMotion.1.Sensitivity=50\nMotion.ImageSourceId.2.Enabled=1\nMotion.Other=x\n"
       "Motion.2.Mask=a=b\n",
       R"({"status":true,"Motion.Enabled":"1","Motion.Count":"4","Motion.1.Sensitivity":"50",)"
       R"("Motion.ImageSourceId.Enabled":"1"})"},
      {"/api/getFaultActions", "", "Action.Count=2\nAction.Count.Valid=\"int[0,8]\"",
       R"("Action.Count=2\nAction.Count.Valid=\"int[0,8]\"")"},
      {"/api/updateMotionDetection/",
       "motion_id=1&motion_enable=1&action=2&motionId_enable=1&mask_value=ff&sensitive=50&imageSourceId=1",
       "Error 400: bad mask\n", R"({"status":false,"error":"Invalid data"})"},
  };
  expectElementReplies(cases);
}

// The address given with the request is not the camera's here. A 200 can therefore come only from
// a route that takes the address from the stored record.
TEST_F(DetectionRoutes, StoredAddressRoutesIgnoreTheRequestAddress) {
  const std::string elsewhere = freeLoopbackAddress();
  EXPECT_EQ(get("/api/getFaceDetectionData", "imageSourceId=", elsewhere).status, 200u);
  EXPECT_EQ(get("/api/getFaultActions", "", elsewhere).status, 200u);
  EXPECT_EQ(get("/api/getMotionDetection/", "motion_id=1&imageSourceId=", elsewhere).status, 200u);
  // This is the counter-check: the update does use the request's address and fails with 500.
  // Without it, the three successes above would not show that the other address is unusable.
  EXPECT_EQ(get("/api/updateEnableFaceDetection", "value=1&imageSourceId=", elsewhere).status, 500u);
}

// Calls the motion operation directly, without a route in between, because its bulk mode and its
// failure text are then visible as they are.
TEST_F(DetectionRoutes, MotionUpdateOutsideTheRoute) {
  // The operation's failure text, or "done".
  auto update = [this](MotionRegion region, std::string flag, std::string source, bool bulk) {
    // The lambda captures nothing and takes all it needs by value. Parameters are copied into the
    // coroutine frame and live across each co_await, whereas captures would stay in the lambda
    // object, which may be gone when the coroutine resumes.
    return loop.onLoop([](std::string ip, MotionRegion region, std::string flag, std::string source,
                          bool bulk) -> Task<std::string> {
      CameraTarget target = co_await CameraTarget::withRecord(ip, kMac);
      // flag and source are passed as the frame's own variables, which outlive the awaited call;
      // target and region are moved because they are not used again.
      auto result = co_await MotionDetection::updateMotionDetection(std::move(target), std::move(region), flag, source, bulk);
      co_return result.isError() ? result.error() : std::string("done");
    }(address, std::move(region), std::move(flag), std::move(source), bulk));
  };
  // In normal mode every region value is needed.
  EXPECT_EQ(update(MotionRegion{"1", "50", "2", "1", std::nullopt}, "1", "1", false), "Parameter missing");
  // The missing mask, the last value of the region, is noticed before anything is sent, so the
  // camera is not left with half an update.
  EXPECT_EQ(camera.requestCount(), 0u);
  // The bulk call writes the general flag and the image source's flag only.
  EXPECT_EQ(update(MotionRegion{}, "0", "2", true), "done");
  // The whole log is compared, so exactly one request may have gone out. With flag "0" and source
  // "2" both Motion.Enabled and Motion.ImageSourceId.2.Enabled get 0, and the empty region adds no
  // Motion.1 keys.
  EXPECT_EQ(received(), std::vector<std::string>{
                            "/kAPI/element.cgi?action=update&Motion.Enabled=0&Motion.ImageSourceId.2.Enabled=0"});
}

}  // namespace
}  // namespace cvm::test
