// The audio routes end to end against the fake camera.
#include "video/camera_control_fixture.hpp"
#include "video/camera_control_routes.hpp"

namespace cvm::test {
namespace {

// Expected targets are written without a scheme; received() puts "https " or "http " ahead of
// them.
const std::string kUpdate = "/kAPI/element.cgi?action=update&";
const std::string kStreamRead = "/kAPI/element.cgi?action=read&group=Stream";

// Seeds the camera with audio settings and one stream switch, Stream.1; tests add Stream.9 where
// they need a second.
class AudioRoutes : public CameraControlBed {
 protected:
  void SetUp() override {
    CameraControlBed::SetUp();
    registerCameraControlRoutes(table);
    // The 1 selects HTTPS on 443, which is why the expected requests start with "https ".
    storeRecord(address, 1);
    camera.set("Audio.In.Enabled", "1");
    camera.set("Audio.In.Source", "Mic");
    // The read route returns this list as "Audio.In.Source.Valid".
    camera.setValid("Audio.In.Source", "Mic,Line");
    camera.set("Audio.In.Gain", "3");  // not one of the keys the read answers
    camera.set("Audio.Out.Volume", "40");
    camera.set("Stream.1.Audio.Enabled", "0");
  }
};

// Each case fixes the status, the exact reply and the requests sent. "Line%20In" goes to the
// camera encoded but comes back in the reply as "Line In". A stream key whose switch has no value
// counts as nothing to send, hence the 500 in the last case.
TEST_F(AudioRoutes, UpdatesSendOnlyWhatIsGiven) {
  camera.set("Stream.9.Audio.Enabled", "0");
  struct Case {
    const char* path;
    const char* query;
    std::vector<std::string> requests;  // what reached the camera
    unsigned status;
    const char* reply;
  } cases[] = {
      {"/api/getAudioOutput", "audioEnabled=1&audioStreamKey=Stream.9.Audio.Enabled&audioOutputVolume=50",
       {kUpdate + "Stream.9.Audio.Enabled=1&Audio.Out.Volume=50"}, 200,
       R"({"status":true,"Stream.9.Audio.Enabled":"1","Audio.Out.Volume":"50"})"},
      // Empty values are left out.
      {"/api/getAudioInput", "audioEnabled=&inputAudioEnabled=1&inputAudioSource=Line%20In&audioInputVolume=",
       {kUpdate + "Audio.In.Enabled=1&Audio.In.Source=Line%20In"}, 200,
       R"({"status":true,"Audio.In.Enabled":"1","Audio.In.Source":"Line In"})"},
      // The switch without its key: the key is found as the read finds it.
      {"/api/getAudioOutput", "audioEnabled=0&outputAudioEnabled=1&outputAudioSource=Spk",
       {kStreamRead, kUpdate + "Stream.9.Audio.Enabled=0&Audio.Out.Enabled=1&Audio.Out.Source=Spk"}, 200,
       R"({"status":true,"Stream.9.Audio.Enabled":"0","Audio.Out.Enabled":"1","Audio.Out.Source":"Spk"})"},
      // Nothing to send: nothing is sent.
      {"/api/getAudioInput", "", {}, 500, R"({"status":false,"error":"Invalid parameter"})"},
      {"/api/getAudioOutput", "audioStreamKey=Stream.9.Audio.Enabled&audioOutputVolume=", {}, 500,
       R"({"status":false,"error":"Invalid parameter"})"},
  };
  for (const auto& c : cases) {
    // Drops the requests of the previous case, so that received() holds this one's alone.
    clear();
    Reply reply = get(c.path, c.query);
    EXPECT_EQ(reply.status, c.status) << c.path << "?" << c.query;
    EXPECT_EQ(reply.body, c.reply) << c.path << "?" << c.query;
    std::vector<std::string> expected;
    for (const auto& r : c.requests) expected.push_back("https " + r);
    // Only requests with an Authorization header are listed, so a Digest attempt without a login
    // does not show up here.
    EXPECT_EQ(received(), expected) << c.path << "?" << c.query;
  }
}

// The route first reads the Stream group to find the switch, then asks for the Audio group and
// that switch in one explain request.
TEST_F(AudioRoutes, TheReadAsksForTheStreamSwitchTheCameraHas) {
  // The second group is left open; each check appends the switch it expects.
  const std::string explain = "/kAPI/element.cgi?action=explain&group=Audio&group=";
  Reply one = get("/api/getAudioData");
  EXPECT_EQ(one.body,
            R"({"status":true,"Audio.In.Enabled":"1","Audio.In.Source":"Mic","Audio.In.Source.Valid":"Mic,Line",)"
            R"("Audio.Out.Volume":"40","Stream.1.Audio.Enabled":"0"})");
  EXPECT_EQ(received(), (std::vector<std::string>{"https " + kStreamRead, "https " + explain + "Stream.1.Audio.Enabled"}));

  clear();
  // Stream.1 is still set, yet the route now picks Stream.9.
  camera.set("Stream.9.Audio.Enabled", "1");
  EXPECT_EQ(get("/api/getAudioData").body,
            R"({"status":true,"Audio.In.Enabled":"1","Audio.In.Source":"Mic","Audio.In.Source.Valid":"Mic,Line",)"
            R"("Audio.Out.Volume":"40","Stream.9.Audio.Enabled":"1"})");
  EXPECT_EQ(received().back(), "https " + explain + "Stream.9.Audio.Enabled");

  // A failed Stream read is not reported: the first stream's switch is read.
  clear();
  // Fails just the read action; other actions get a fixed text that names Stream.9.
  camera.route(
      "/kAPI/element.cgi",
      [](const Request& r) -> Task<Reply> {
        if (r.param("action") == "read") co_return Reply::text(500, "busy");
        co_return Reply::text(200, "Audio.Out.Enabled=1\nStream.9.Audio.Enabled=1\n", "text/plain");
      },
      true);
  // The Stream.9 line of the camera's text is left out, because the route fell back to asking for
  // Stream.1.
  EXPECT_EQ(get("/api/getAudioData").body, R"({"status":true,"Audio.Out.Enabled":"1"})");
  EXPECT_EQ(received().back(), "https " + explain + "Stream.1.Audio.Enabled");
}

TEST_F(AudioRoutes, MissingAddressOrMac) {
  clear();
  // Built by hand, since get() always adds an address and a MAC.
  Reply reply = send(std::string("/api/getAudioData?mac=") + kMac);
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"status":false,"error":"Invalid parameter"})");
  // Here the MAC is missing; this route throws where the read above answers with a 500.
  EXPECT_THROW(send("/api/getAudioOutput?ipaddress=" + address + "&audioOutputVolume=5"), MissingParameter);
  // Address and MAC are both given below, but no stored record matches the MAC any more.
  loop.onLoop(PreferenceHelper::deleteCameraAuthorization(kMac));
  EXPECT_ANY_THROW(get("/api/getAudioInput", "audioInputVolume=5"));
  // Counts requests without a login too, so not even an authentication attempt was made.
  EXPECT_EQ(camera.requestCount(), 0u);
}

}  // namespace
}  // namespace cvm::test
