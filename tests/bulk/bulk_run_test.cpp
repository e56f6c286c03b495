// The bulk run's frame: the request checks, the group name and the two reply shapes.
#include "bulk/bulk_configuration.hpp"
#include "bulk/bulk_run.hpp"
#include "bulk_camera_fixture.hpp"
#include "bulk_fixture.hpp"
#include "core/camera/camera_records.hpp"
#include "core/settings/preference_helper.hpp"

namespace cvm::test {
namespace {

constexpr const char* kRunMac = "00:11:22:33:44:55";

class BulkRunTest : public BulkRoutesTest {
 protected:
  Reply run(const std::string& config, const char* ip = "127.0.0.1", const char* mac = kRunMac) {
    std::vector<std::pair<std::string, std::string>> query;
    if (!config.empty()) query.emplace_back("bulk_config", config);
    if (ip) query.emplace_back("ipaddress", ip);
    if (mac) query.emplace_back("mac", mac);
    return get("updateBulk", query);
  }
};

TEST_F(BulkRunTest, RequestChecksAnswerThePlainTextFiveHundred) {
  struct Case {
    const char* name;
    std::string config;
    const char* ip;
    const char* mac;
  };
  const Case cases[] = {
      {"no template", "", "127.0.0.1", kRunMac},
      {"not JSON", "{", "127.0.0.1", kRunMac},
      {"not an object", "[]", "127.0.0.1", kRunMac},
      {"not a template", R"({"sensor":5})", "127.0.0.1", kRunMac},
      {"no address", R"({"group":"Lobby"})", nullptr, kRunMac},
      {"no MAC", R"({"group":"Lobby"})", "127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    Reply reply = run(c.config, c.ip, c.mac);
    EXPECT_EQ(reply.status, 500u) << c.name;
    EXPECT_EQ(reply.body, "Internal Server Error") << c.name;
  }
  EXPECT_EQ(stored(kRunMac), "<absent>");
}

TEST_F(BulkRunTest, GroupNameIsStoredInTheRecordAndReportedAsStored) {
  // No menus: only the group name runs, and no "analytics" section is made.
  EXPECT_EQ(run(R"({"group":"Lobby"})").body,
            R"({"status":true,"ip_address":"127.0.0.1","bulkReportMap":{"General":{"group_name":"Lobby","Status":false}}})");

  auto record = std::make_shared<CameraAuthorization>("127.0.0.1", kRunMac, "pw", "admin");
  loopThread.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  EXPECT_EQ(run(R"({"group":"Lobby","selected_menus":[]})").body,
            R"({"status":true,"ip_address":"127.0.0.1","bulkReportMap":{"General":{"group_name":"Lobby","Status":true},"analytics":{}}})");
  EXPECT_NE(stored(kRunMac).find("Lobby"), std::string::npos);
}

TEST(BulkRunResults, KeysKeepTheirFirstPlaceAndOnlyFalseFails) {
  BulkConfigData data;
  BulkRun run(data, "127.0.0.1", kRunMac);
  run.store(BulkList::timeZone, false);
  run.store(BulkList::dateFormat, true);
  run.store(BulkList::ntpServer, false);
  run.store(BulkList::timeZone, true);
  run.store(BulkList::ntpServer, false);
  run.store(BulkList::timeZone, false);
  EXPECT_EQ(run.failedKeys(), (std::vector<BulkList>{BulkList::timeZone, BulkList::ntpServer}));

  Json& section = run.section("data_time");
  run.writeEntry(section, BulkList::dateFormat, "date_format", "DD/MM/YYYY");
  run.writeEntry(section, BulkList::timeSetup, "time", "10:00");  // no result: "Status" false
  EXPECT_EQ(run.report().dump(),
            R"({"data_time":{"DateFormat__setup":{"date_format":"DD/MM/YYYY","Status":true},)"
            R"("Time_setup":{"time":"10:00","Status":false}}})");
}

TEST(BulkRunResults, SingleSensorOnlyForTheFirstSensorTypeLabel) {
  for (const auto& [sensor, single] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"Single Sensor Camera", true}, {"Dual Sensor Camera", false}, {"single sensor camera", false}, {{}, false}}) {
    BulkConfigData data;
    data.sensor = sensor;
    EXPECT_EQ(BulkRun(data, "", "").singleSensor(), single) << sensor.value_or("<absent>");
  }
}

TEST(BulkRunResults, FeatureGateNeedsTheExactNameAndAPresentValue) {
  const std::optional<std::vector<std::string>> features = std::vector<std::string>{"Time Zone", ""};
  EXPECT_TRUE(BulkConfiguration::_checkFeature(features, "Time Zone", true));
  EXPECT_TRUE(checkFeature(features, "Time Zone", std::optional<std::string>("")));
  EXPECT_FALSE(checkFeature(features, "Time Zone", std::optional<std::string>()));
  EXPECT_FALSE(BulkConfiguration::_checkFeature(features, "time zone", true));
  EXPECT_FALSE(BulkConfiguration::_checkFeature(std::nullopt, "Time Zone", true));
}

// Without a record every step fails before anything is sent; the menus that ran list their keys.
class BulkRunCamera : public BulkCameraTest {};

TEST_F(BulkRunCamera, NoMenusSendsNothing) {
  storeRecord();
  Reply reply = runTemplate(R"({"template":"t","group":"Yard"})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, std::string(R"({"status":true,"ip_address":")") + address +
                            R"(","bulkReportMap":{"General":{"group_name":"Yard","Status":true}}})");
  EXPECT_TRUE(received().empty());
}

// A camera that stops answering: the step that ran out of time fails, and every later step fails at
// once without being sent, instead of each waiting out the same limit.
TEST_F(BulkRunCamera, ACameraThatRanOutOfTimeIsSentNothingMore) {
  storeRecord();
  SettingsStore::instance().writeNow("cameraRequestTimeoutMs", "1000");
  camera.setFault("/kAPI/element.cgi", Fault{.hang = true});
  const std::string clock =
      R"({"selected_menus":["Date, Time & Location"],)"
      R"("date_osd_managed_feature":["Time Format","Date Display Format","Time Zone","Set Time"],)"
      R"("date_time":{"date":"15-08-2024","time":"09:30","time_format":"24","date_format":"DD/MM/YYYY",)"
      R"("time_zone":"UTC+1","set_time":"Manual"}})";
  const auto start = std::chrono::steady_clock::now();
  Reply reply = runTemplate(clock);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(Json::parse(reply.body)["failed_operations"],
            Json::parse(R"(["timeFormat","dateFormat","timeZone","enableNTP","dateSetup","timeSetup"])"));
  EXPECT_EQ(received().size(), 1u);
  // Nothing more was sent (above), and nothing waited either: six steps of a second each without the
  // rule; one with it, plus whatever a loaded machine adds.
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

// An operation's own limit is shorter than the request limit (the NTP server has 15 seconds): a camera
// that answers later than that fails the one step and still gets every later step.
TEST_F(BulkRunCamera, AStepOverItsOwnShorterLimitFailsAlone) {
  storeRecord();
  // The NTP server's own limit becomes 1.5 s (the request limit stays 60 s): time for the request to
  // reach the camera on a loaded machine before the limit cuts the exchange.
  setTimeLimitScale(0.1);
  auto& fake = camera;
  camera.route(
      "/kAPI/element.cgi",
      [&fake](const Request& request) -> Task<Reply> {
        if (request.param("Time.NTP.Server")) {
          asio::steady_timer slow(co_await asio::this_coro::executor, std::chrono::seconds(4));
          co_await slow.async_wait(asio::use_awaitable);
        }
        std::string body;
        for (const auto& [key, value] : request.params()) {
          if (key == "action" || key == "ImageSourceId") continue;
          fake.set(key, value);
          body += key + "=" + value + "\n";
        }
        co_return Reply::text(200, std::move(body), "text/plain");
      },
      true);
  const std::string clockThenOsd =
      R"({"selected_menus":["Date, Time & Location"],"date_osd_managed_feature":["Set Time","Date Time"],)"
      R"("date_time":{"set_time":"Via NTP","ntp_server":"pool.example"},"osd":{"1":{"dateTimeEnable":"1"}}})";
  Reply reply = runTemplate(clockThenOsd);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(Json::parse(reply.body)["failed_operations"], Json::parse(R"(["ntpServer"])"));
  EXPECT_EQ(received(), (std::vector<std::string>{
                            "http /kAPI/element.cgi?action=update&Time.NTP.Enabled=1",
                            "https /kAPI/element.cgi?action=update&Time.NTP.Server=pool.example",
                            "https /kAPI/element.cgi?action=update&OSD.2.Enabled=1&ImageSourceId=1",
                        }));
}

}  // namespace
}  // namespace cvm::test
