/*
 * Checks the camera login record: its choice of scheme and port, the URLs built from them, its
 * JSON forms and the registry that finds it by MAC. The record has two port rules: buildUrl
 * follows effectivePort and builderUrl follows builderPort, and they disagree for some settings.
 * Its device detail shares the JSON layout but carries no user name or password. The registry is
 * static state, so its test clears it before and after use.
 */
#include "core/camera/camera_records.hpp"

#include <gtest/gtest.h>
#include "support/test_helpers.hpp"

namespace cvm {
namespace {
using test::keysOf;

// The key order of a device detail; the full login record appends userName and password to it.
// Despite its name, the ipAddress key holds the MAC, while hostName holds the network address.
const std::vector<std::string> kDetailKeys = {"ipAddress",
                                              "hostName",
                                              "autoUpdate",
                                              "grouping",
                                              "firmwareDownloadStatus",
                                              "firmwareType",
                                              "firmwareSkipVersion",
                                              "weeklyCheckUpdate",
                                              "securityProfile",
                                              "httpPort",
                                              "httpsPort",
                                              "httpOrhttps",
                                              "scheduledUpdateDateTime",
                                              "cameraType",
                                              "userRole"};

// One row of settings with the results expected from both port rules; nullopt means the setting is
// absent. The scheme is the same under either rule.
struct PortCase {
  std::optional<int> httpOrhttps, httpPort, httpsPort;
  std::string scheme;
  int effectivePort;
  int builderPort;
};

TEST(CameraAuthorization, EffectivePortAndBuildersPortRule) {
  // Only 0 gives http; everything else gives https, where effectivePort is httpsPort or 443.
  // builderPort agrees for 0, 1 and 2, but otherwise looks at httpPort, with 443 as the fallback
  // when httpOrhttps is absent and 80 when it is another number. So 3 with 8080 and 8443 gives
  // 8443 by the first rule and 8080 by the second.
  const PortCase cases[] = {
      {0, std::nullopt, std::nullopt, "http", 80, 80},
      {0, 8080, 8443, "http", 8080, 8080},
      {1, 8080, std::nullopt, "https", 443, 443},
      {2, std::nullopt, std::nullopt, "https", 443, 443},
      {2, 8080, 8443, "https", 8443, 8443},
      // The two rules differ only for an absent or other httpOrhttps.
      {std::nullopt, 8080, std::nullopt, "https", 443, 8080},
      {std::nullopt, std::nullopt, 8443, "https", 8443, 443},
      {3, std::nullopt, std::nullopt, "https", 443, 80},
      {3, 8080, 8443, "https", 8443, 8080},
      {-1, std::nullopt, 8443, "https", 8443, 80},
  };
  for (const auto& c : cases) {
    CameraAuthorization a("10.0.0.5", "00:11:22:33:44:55", "pw", "user", c.httpOrhttps, c.httpPort,
                          c.httpsPort);
    // Absent httpOrhttps prints as -99 because -1 is itself one of the tested values.
    SCOPED_TRACE(testing::Message() << "httpOrhttps=" << c.httpOrhttps.value_or(-99) << " httpPort="
                                    << c.httpPort.value_or(-1) << " httpsPort=" << c.httpsPort.value_or(-1));
    EXPECT_EQ(a.scheme(), c.scheme);
    EXPECT_EQ(a.effectivePort(), c.effectivePort);
    EXPECT_EQ(a.builderPort(), c.builderPort);
    // The port is written even when it is the scheme's default. buildUrl uses the record's own
    // host, whereas builderUrl takes the host from its caller.
    EXPECT_EQ(a.buildUrl("/kAPI/x.cgi"),
              c.scheme + "://10.0.0.5:" + std::to_string(c.effectivePort) + "/kAPI/x.cgi");
    EXPECT_EQ(a.builderUrl("10.0.0.9", "/kAPI/y"),
              c.scheme + "://10.0.0.9:" + std::to_string(c.builderPort) + "/kAPI/y");
  }
}

TEST(CameraAuthorization, UrlsKeepThePathAndBracketIpv6) {
  // Brackets keep the colons of an IPv6 address apart from the port, and the percent sign before
  // the zone has to be escaped as %25 inside a URL.
  CameraAuthorization a("fe80::1%eth0", "aa:bb:cc:dd:ee:ff", "", "", 0);
  EXPECT_EQ(a.buildUrl("/kAPI/element.cgi?action=read&group=System"),
            "http://[fe80::1%25eth0]:80/kAPI/element.cgi?action=read&group=System");
  EXPECT_EQ(a.buildUrlIpAddress("::1", "/kAPI"), "http://[::1]:80/kAPI");
  EXPECT_EQ(a.builderUrl("2001:db8::7", "/kAPI/a"), "http://[2001:db8::7]:80/kAPI/a");
  EXPECT_EQ(a.buildUrlIpAddress("192.168.1.20", "/kAPI"), "http://192.168.1.20:80/kAPI");
  // A host that already has brackets must not get a second pair.
  EXPECT_EQ(urlHost("[::1]"), "[::1]");
  EXPECT_EQ(urlHost("camera.local"), "camera.local");
}

TEST(CameraAuthorization, FreshRecordJsonAndDeviceDetail) {
  // The password comes before the user name in the constructor; the distinct values below would
  // expose a swap.
  CameraAuthorization a("10.0.0.5", "00:11:22:33:44:55", "secret", "admin");
  Json j = a.toJson();
  auto keys = kDetailKeys;
  keys.push_back("userName");
  keys.push_back("password");
  EXPECT_EQ(keysOf(j), keys);
  EXPECT_EQ(j["cameraType"], "kAPI");
  EXPECT_EQ(j["ipAddress"], "00:11:22:33:44:55");
  EXPECT_EQ(j["hostName"], "10.0.0.5");
  EXPECT_EQ(j["userName"], "admin");
  EXPECT_EQ(j["password"], "secret");
  int nulls = 0;
  for (const auto& [k, v] : j.items()) nulls += v.is_null();
  // Of the 17 keys, five have values on a fresh record: ipAddress, hostName, cameraType, userName
  // and password. The other 12 are written as null, not left out.
  EXPECT_EQ(nulls, 12);

  Json detail = a.deviceDetail().toJson();
  EXPECT_EQ(keysOf(detail), kDetailKeys);
  EXPECT_FALSE(detail.contains("userName"));
  EXPECT_FALSE(detail.contains("password"));
}

TEST(CameraDeviceDetail, FromJsonRoundTripAndIgnoresUnknownKeys) {
  // The input mixes an unknown key, an explicit null and several absent keys, all of which the
  // reader has to accept.
  Json in = Json::parse(R"({"extra": [1], "ipAddress": "AA:BB:CC:DD:EE:FF", "hostName": "10.1.1.1",
    "grouping": "Lobby", "securityProfile": null, "httpPort": 8080, "httpsPort": 8443, "httpOrhttps": 2,
    "cameraType": "onvif", "userRole": "admin"})");
  CameraDeviceDetail d = CameraDeviceDetail::fromJson(in);
  EXPECT_EQ(d.mac, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(d.grouping, "Lobby");
  EXPECT_EQ(d.securityProfile, std::nullopt);
  EXPECT_EQ(d.httpPort, 8080);
  EXPECT_EQ(d.httpOrhttps, 2);
  Json out = d.toJson();
  EXPECT_EQ(keysOf(out), kDetailKeys);
  // The round trip starts from the written form, since the input has an extra key and lacks others
  // and could never compare equal.
  EXPECT_EQ(CameraDeviceDetail::fromJson(out).toJson(), out);
}

TEST(CameraDeviceDetail, FromJsonRefusesWrongKinds) {
  // Each row breaks one rule. Numbers are not converted from text, fractions or booleans, and
  // 4294967296 is refused because it is 2^32, which would become 0 if cut to 32 bits.
  const char* refused[] = {
      R"({"hostName": "10.0.0.1"})",
      R"({"ipAddress": null})",
      R"({"ipAddress": 5})",
      R"({"ipAddress": "m", "httpPort": "80"})",
      R"({"ipAddress": "m", "httpsPort": 443.0})",
      R"({"ipAddress": "m", "httpOrhttps": true})",
      R"({"ipAddress": "m", "httpPort": 4294967296})",
      R"({"ipAddress": "m", "grouping": 3})",
      R"({"ipAddress": "m", "cameraType": ["kAPI"]})",
      R"(["ipAddress"])",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(CameraDeviceDetail::fromJson(Json::parse(text)), std::invalid_argument);
  }
  // The reader checks kinds, not meaning: an empty MAC and a port of -1 both pass.
  EXPECT_EQ(CameraDeviceDetail::fromJson(Json::parse(R"({"ipAddress": "", "httpPort": -1})")).httpPort, -1);
}

TEST(CameraAuthManager, ExactMacTextIsTheKey) {
  CameraAuthManager::clear();
  // The two MACs differ only in letter case and must stay separate entries. Comparing pointers
  // below shows that the registry returns the very object that was saved.
  auto lowerCase = std::make_shared<CameraAuthorization>("10.0.0.1", "aa:bb:cc:dd:ee:ff", "", "");
  auto upperCase = std::make_shared<CameraAuthorization>("10.0.0.2", "AA:BB:CC:DD:EE:FF", "", "");
  CameraAuthManager::saveCamera(lowerCase);
  CameraAuthManager::saveCamera(upperCase);
  EXPECT_EQ(CameraAuthManager::getCamera("aa:bb:cc:dd:ee:ff"), lowerCase);
  EXPECT_EQ(CameraAuthManager::getCamera("AA:BB:CC:DD:EE:FF"), upperCase);

  // Even after a record with an empty MAC is saved, looking up the empty text finds nothing.
  CameraAuthManager::saveCamera(std::make_shared<CameraAuthorization>("10.0.0.3", "", "", ""));
  EXPECT_EQ(CameraAuthManager::getCamera(""), nullptr);

  // The result tells whether an entry was there, so a repeated removal returns false, and the
  // other spelling stays.
  EXPECT_TRUE(CameraAuthManager::removeCamera("aa:bb:cc:dd:ee:ff"));
  EXPECT_FALSE(CameraAuthManager::removeCamera("aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(CameraAuthManager::getCamera("AA:BB:CC:DD:EE:FF"), upperCase);
  CameraAuthManager::clear();
}

}  // namespace
}  // namespace cvm
