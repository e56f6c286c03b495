// Live view paths on the media relay: the pure rules as tables, then /api/streamingUrl end to end
// against the fake camera (kAPI and ONVIF on port 80 of a free 127.x address) and a fake relay
// control interface on loopback.
#include <gtest/gtest.h>

#include "core/camera/camera_records.hpp"
#include "core/settings/preference_helper.hpp"
#include "onvif/onvif_configuration.hpp"
#include "onvif/onvif_log.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/fake_relay.hpp"
#include "support/loop_thread.hpp"
#include "support/test_helpers.hpp"
#include "support/temp_home.hpp"
#include "support/route_calls.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"
#include "video/video_routes.hpp"
#include "video/webrtc_streaming.hpp"

namespace cvm::test {
namespace {

using W = WebrtcStreaming;

TEST(WebrtcStreamingRules, PathNames) {
  EXPECT_EQ(W::getPathName("192.168.1.20", "00:11:22:33:44:55", "1"), "0011223344551921681201");
  EXPECT_EQ(W::getPathName("10.0.0.5", "AA:BB:CC:DD:EE:FF", ""), "AABBCCDDEEFF10005");
  EXPECT_EQ(W::getPathName("fe80::1", "02:00:00:00:00:01", "2"), "020000000001fe80::12");
}

TEST(WebrtcStreamingRules, StreamAddressOfAReadReply) {
  const std::string six = "Stream.Count=6\nStream.3.URL=rtsp://c/3\nStream.6.URL=rtsp://c/6\n";
  const std::string four = "Stream.Count = 4\r\nStream.4.URL = rtsp://c/4 \r\nStream.8.URL=rtsp://c/8\n";
  struct Case {
    std::string body, imageSource;
    std::optional<std::string> url;
  } cases[] = {
      {six, "2", "rtsp://c/6"},
      {six, "1", "rtsp://c/3"},
      {four, "1", "rtsp://c/4"},
      {four, "2", "rtsp://c/8"},
      {"Stream.Count=3\nStream.3.URL=rtsp://c/3\n", "", "rtsp://c/3"},
      {"Stream.Count=4\n\nStream.4.URL=rtsp://c/a?x=1&y=2\n", "1", "rtsp://c/a?x=1&y=2"},  // "=" kept
      {"Stream.Count=4\nStream.4.URL=rtsp://old\nStream.4.URL=rtsp://new\n", "1", "rtsp://new"},  // later wins
      {"Stream.4.URL=rtsp://c/4\n", "1", std::nullopt},                                   // no Stream.Count
      {"Stream.Count=four\nStream.4.URL=rtsp://c/4\n", "1", std::nullopt},                // not a number
      {"Stream.Count=4\nStream.4.URL=rtsp://c/4\n", "x", std::nullopt},                   // id not a number
      {"Stream.Count=4\nStream.8.URL=rtsp://c/8\n", "1", std::nullopt},                   // no such stream
      {"[Error 400]: param value\nStream.Count=4\nStream.4.URL=rtsp://c/4\n", "1", std::nullopt},
      // Ids far beyond any camera's image sources name no stream (4 x 2^62 would wrap around to 0).
      {"Stream.Count=4\nStream.0.URL=rtsp://c/0\n", "4611686018427387904", std::nullopt},
      {"Stream.Count=3\nStream.3.URL=rtsp://c/3\n", "9223372036854775807", std::nullopt},
      {"Stream.Count=4\nStream.4.URL=rtsp://c/4\n", "00000000000000000000001", "rtsp://c/4"},
      {"Stream.Count=9223372036854775807\nStream.4.URL=rtsp://c/4\n", "1", "rtsp://c/4"},
  };
  for (const auto& c : cases) EXPECT_EQ(W::streamUrlOf(c.body, c.imageSource), c.url) << c.body << " / " << c.imageSource;
  EXPECT_EQ(W::streamStride(6), 3);
  EXPECT_EQ(W::streamStride(0), 3);
  EXPECT_EQ(W::streamStride(4), 4);
  EXPECT_EQ(W::streamStride(8), 4);
}

TEST(WebrtcStreamingRules, LoginInTheStreamAddress) {
  struct Case {
    std::string url;
    CameraLogin login;
    std::optional<std::string> out;
  } cases[] = {
      {"rtsp://10.0.0.5/h264", {"admin", "vorpy"}, "rtsp://admin:vorpy@10.0.0.5/h264"},
      {"rtsp://old:pw@10.0.0.5:554/a?b=c", {"admin", "p:w@d"}, "rtsp://admin:p%3Aw%40d@10.0.0.5:554/a?b=c"},
      {"rtsp://10.0.0.5", {"us er", "a/b?c#d$e'f\"g\\h%"}, "rtsp://us%20er:a%2Fb%3Fc%23d%24e%27f%22g%5Ch%25@10.0.0.5"},
      {"rtsp://10.0.0.5/x", {"", "vorpy"}, "rtsp://10.0.0.5/x"},  // incomplete login: as given
      {"rtsp://10.0.0.5/x", {"admin", ""}, "rtsp://10.0.0.5/x"},
      {"not a url", {"admin", "vorpy"}, std::nullopt},
      {"rtsp:///path", {"admin", "vorpy"}, std::nullopt},
      {"1rtsp://10.0.0.5", {"admin", "vorpy"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(W::withLogin(c.url, c.login), c.out) << c.url;
}

TEST(WebrtcStreamingRules, OnlyPlainRtspAddressesReachTheRelay) {
  for (const char* ok : {"rtsp://10.0.0.5/h264", "RTSPS://a:b%24@cam:322/x?y=1&z=2", "rtsp://[fe80::1]:554/"})
    EXPECT_TRUE(W::usableStreamUrl(ok)) << ok;
  for (const char* bad : {"http://10.0.0.5/x", "rtsp://", "rtsp:///x", "rtsp://10.0.0.5/x -f null", "rtsp://h/a\tb",
                          "rtsp://h/$(id)", "rtsp://h/'x'", "rtsp://h/\"x\"", "rtsp://h/a\\b", "rtsp://h/a\nb",
                          "udp://0.0.0.0:5000", "publisher"})
    EXPECT_FALSE(W::usableStreamUrl(bad)) << bad;
}

TEST(WebrtcStreamingRules, CommandAndBodiesAreExact) {
  EXPECT_EQ(W::transcoderCommand("rtsp://u:p@10.0.0.5/x", "AABB1"),
            "ffmpeg -hide_banner -rtsp_transport tcp -fflags nobuffer -flags low_delay -i rtsp://u:p@10.0.0.5/x"
            " -vf format=yuv420p -c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -level 3.1 -bf 0"
            " -g 30 -sc_threshold 0 -b:v 2500k -maxrate 2700k -bufsize 2500k -an -f rtsp"
            " rtsp://localhost:8554/webrtc/AABB1");
  EXPECT_EQ(W::publisherPathBody(), R"({"source":"publisher","overridePublisher":true})");
  EXPECT_EQ(W::onDemandCommandBody("ffmpeg -i x"), R"({"runOnDemand":"ffmpeg -i x","runOnDemandRestart":true})");
  EXPECT_EQ(W::pulledSourceBody("rtsp://h/x"), R"({"source":"rtsp://h/x","sourceOnDemand":true})");
}

TEST(WebrtcStreamingRules, RelayAnswers) {
  struct Case {
    unsigned status;
    const char* body;
    RelayAnswer add, patch;
  } cases[] = {
      {200, "", RelayAnswer::accepted, RelayAnswer::accepted},
      {400, R"({"error":"path already exists"})", RelayAnswer::alreadyExists, RelayAnswer::refused},
      {400, R"({"error":"invalid configuration"})", RelayAnswer::refused, RelayAnswer::refused},
      {404, R"({"error":"path not found"})", RelayAnswer::refused, RelayAnswer::refused},
      {201, "", RelayAnswer::refused, RelayAnswer::refused},
      {500, "already exists", RelayAnswer::refused, RelayAnswer::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(W::addAnswer(c.status, c.body), c.add) << c.status << " " << c.body;
    EXPECT_EQ(W::patchAnswer(c.status), c.patch) << c.status;
  }
}

constexpr const char* kWebRtcMac = "02:00:00:00:41:10";

class StreamingUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    console::setQuiet(true);
    onvif::FileSavingPrettyPrinter::setConsoleOutput(false);
    OnvifConfiguration::clearCachedConnection();
    camera.setAuth(FakeAuth::digest);
    camera.set("Stream.Count", "4");
    camera.set("Stream.4.URL", "rtsp://" + address + "/h264?profile=1");
    camera.set("Stream.8.URL", "rtsp://" + address + "/second");
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      co_return;
    }());
    replaceRelay();
  }
  void TearDown() override {
    loop.onLoop(camera.stop());
    if (!relayStopped) loop.onLoop(relay->stop());
    console::setQuiet(false);
  }

  void storeCamera(const std::string& user = "admin", const std::string& password = "vorpy") {
    auto record = std::make_shared<CameraAuthorization>(address, kWebRtcMac, password, user, 0);
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }
  Reply get(const std::string& query) {
    Request r;
    r.method = "GET";
    r.setTarget("/api/streamingUrl?" + query);
    return dispatchOnLoop(loop, table, std::move(r));
  }
  std::string query(const std::string& type, const std::string& source = "1") {
    return "ipAddress=" + address + "&mac=" + kWebRtcMac + "&imageSourceId=" + source + (type.empty() ? "" : "&cameraType=" + type);
  }
  std::string pathName(const std::string& source = "1") const { return W::getPathName(address, kWebRtcMac, source); }
  std::string ok(const std::string& source = "1") const {
    return R"({"status":true,"stream_path_name":")" + pathName(source) + R"("})";
  }
  static std::string failed(const std::string& text) {
    return R"({"status":false,"error":"Invalid data format: )" + text + R"("})";
  }
  std::vector<std::string> relayLines() const {
    std::vector<std::string> out;
    for (const auto& r : relay->received()) out.push_back(r.method + " " + r.target + " " + r.contentType + " " + r.body);
    return out;
  }
  std::string commandFor(const std::string& login) const {
    return W::transcoderCommand("rtsp://" + login + "@" + address + "/h264?profile=1", pathName());
  }
  // A fresh relay with no paths, and the route on it.
  void replaceRelay() {
    loop.onLoop([this]() -> Task<void> {
      if (relay && !relayStopped) co_await relay->stop();
      relay = std::make_unique<FakeRelayControl>();
      relayStopped = false;
    }());
    table = RouteTable();
    registerVideoRoutes(table, relay->endpoint());
  }

  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  FakeOnvif onvif{camera, address};
  std::unique_ptr<FakeRelayControl> relay;
  bool relayStopped = false;
  RouteTable table;
  std::vector<std::chrono::milliseconds> waits;
  RecordedWaits recordWaits{waits};
};

TEST_F(StreamingUrl, KapiCameraGetsAPublisherPathWithTheTranscoderOnDemand) {
  storeCamera("admin", "p:w@d");
  camera.setUser("admin", "p:w@d");
  Reply reply = get(query("kAPI"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, ok());
  const std::string name = pathName();
  const std::string command = commandFor("admin:p%3Aw%40d");
  EXPECT_EQ(relayLines(), (std::vector<std::string>{
                              "POST /v3/config/paths/add/webrtc/" + name + " application/json " + W::publisherPathBody(),
                              "PATCH /v3/config/paths/patch/webrtc/" + name + " application/json " +
                                  W::onDemandCommandBody(command),
                          }));
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
  bool askedStreams = false;
  for (const auto& r : camera.requests())
    askedStreams |= r.target == "/kAPI/element.cgi?action=read&group=Stream.Count&group=Stream.*";
  EXPECT_TRUE(askedStreams);

  // Asked again: the path exists, so it is changed to the same configuration, then the command set anew.
  camera.set("Stream.4.URL", "rtsp://" + address + "/second");
  EXPECT_EQ(get(query("kAPI")).body, ok());
  auto lines = relayLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "PATCH /v3/config/paths/patch/webrtc/" + name + " application/json " + W::publisherPathBody());
  EXPECT_EQ(relay->path("webrtc/" + name)["runOnDemand"],
            W::transcoderCommand("rtsp://admin:p%3Aw%40d@" + address + "/second", name));
}

TEST_F(StreamingUrl, SecondImageSourceAndIncompleteLogin) {
  storeCamera("admin", "");
  camera.setAuth(FakeAuth::none);
  EXPECT_EQ(get(query("kAPI", "2")).body, ok("2"));
  EXPECT_EQ(relay->path("webrtc/" + pathName("2"))["runOnDemand"],
            W::transcoderCommand("rtsp://" + address + "/second", pathName("2")));
}

TEST_F(StreamingUrl, OnlyTheExactWordKapiTakesTheKapiBranch) {
  storeCamera();
  for (std::string type : {"onvif", "KAPI", "other", ""}) {
    replaceRelay();
    EXPECT_EQ(get(query(type)).body, ok()) << type;
    auto added = relay->path("webrtc/" + pathName());
    EXPECT_EQ(added.dump(), R"({"source":"rtsp://admin:vorpy@)" + address + R"(/stream/profile_1","sourceOnDemand":true})")
        << type;
  }
}

TEST_F(StreamingUrl, Failures) {
  struct Case {
    const char* what;
    std::string query;
    std::string body;
  } missing[] = {
      {"no ipAddress", "mac=" + std::string(kWebRtcMac) + "&imageSourceId=1", failed("ip address or mac or image source id missing")},
      {"no mac", "ipAddress=" + address + "&imageSourceId=1", failed("ip address or mac or image source id missing")},
      {"no image source", "ipAddress=" + address + "&mac=" + kWebRtcMac, failed("ip address or mac or image source id missing")},
      {"host name", "ipAddress=camera.example&mac=" + std::string(kWebRtcMac) + "&imageSourceId=1", failed("Invalid parameter")},
      {"not a MAC", "ipAddress=" + address + "&mac=00:11%20-f&imageSourceId=1", failed("Invalid parameter")},
      {"id with a blank", query("kAPI", "1%20-f"), failed("Invalid parameter")},
      {"no record", query("kAPI"), failed("camera Authorization is empty")},
      {"no ONVIF record", query("onvif"), failed("Stream URL cannot be null or empty.")},
  };
  for (const auto& c : missing) EXPECT_EQ(get(c.query).body, c.body) << c.what;
  EXPECT_TRUE(relay->received().empty());

  storeCamera();
  camera.set("Stream.4.URL", "rtsp://" + address + "/x -f null -");
  EXPECT_EQ(get(query("kAPI")).body, failed("Stream URL is not a usable RTSP address."));
  camera.set("Stream.4.URL", "");
  EXPECT_EQ(get(query("kAPI")).body, failed("Stream URL cannot be null or empty."));
  camera.set("Stream.Count", "");
  EXPECT_EQ(get(query("kAPI")).body, failed("Stream URL cannot be null or empty."));
  EXPECT_TRUE(relay->received().empty());
  camera.setUser("admin", "other");
  EXPECT_EQ(get(query("kAPI")).body, failed("Failed to fetch data: 401"));
  EXPECT_TRUE(waits.empty());
}

TEST_F(StreamingUrl, RelayStatusTable) {
  storeCamera();
  struct Case {
    unsigned status;
    const char* body;
    std::size_t requests;  // sent before the answer decided
  } cases[] = {
      {400, R"({"error":"invalid path name"})", 1},
      {404, R"({"error":"path not found"})", 1},
      {500, R"({"error":"path already exists"})", 1},
  };
  for (const auto& c : cases) {
    relay->forceStatus(c.status, c.body);
    const auto before = relay->received().size();
    EXPECT_EQ(get(query("kAPI")).body, failed("Non-200 response")) << c.status;
    EXPECT_EQ(relay->received().size() - before, c.requests);
  }
  // The path was added, but changing it is refused: a failure, and the added path stays.
  replaceRelay();
  EXPECT_EQ(get(query("onvif")).body, ok());
  relay->forceStatus(400, R"({"error":"path already exists"})");
  EXPECT_EQ(get(query("onvif")).body, failed("Non-200 response"));  // the change of the existing path is refused
  EXPECT_EQ(relay->received().back().method, "PATCH");

  // No relay at all: the connection error's text.
  loop.onLoop(relay->stop());
  relayStopped = true;
  Reply reply = get(query("kAPI"));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_TRUE(reply.body.starts_with(R"({"status":false,"error":"Invalid data format: )")) << reply.body;
  EXPECT_EQ(reply.body.find("vorpy"), std::string::npos);
}

}  // namespace
}  // namespace cvm::test
