/*
 * Pins how camera URLs are built, escaped and read, mostly through tables of input and exact
 * expected text. The builder tests start from a stored record and a query; the reader tests start
 * from a URL or an address and ask which host it names. Both halves keep one rule: a login goes to
 * an IP literal, so host names, malformed ports and embedded logins are refused or reported.
 */
#include <gtest/gtest.h>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"

namespace cvm {
namespace {

CameraAuthorization record(std::optional<int> httpOrhttps, std::optional<int> httpPort, std::optional<int> httpsPort) {
  CameraAuthorization r("10.0.0.9", "aa:bb:cc:dd:ee:ff", "pw", "admin", httpOrhttps, httpPort, httpsPort);
  return r;
}

// Pattern A and B3 use effectivePort, B1 the builders' port rule, B2 the stored address.
TEST(CameraUrls, PortRulesAndForms) {
  struct Case {
    std::optional<int> httpOrhttps, httpPort, httpsPort;
    const char* b1;
    const char* b2;
    const char* b3;
  } cases[] = {
      {0, {}, {}, "http://10.0.0.1:80/kAPI/x", "http://10.0.0.9:80/kAPI/x", "http://10.0.0.1:80/kAPI/x"},
      {2, {}, {}, "https://10.0.0.1:443/kAPI/x", "https://10.0.0.9:443/kAPI/x", "https://10.0.0.1:443/kAPI/x"},
      {1, 81, 8443, "https://10.0.0.1:8443/kAPI/x", "https://10.0.0.9:8443/kAPI/x", "https://10.0.0.1:8443/kAPI/x"},
      {{}, 8080, {}, "https://10.0.0.1:8080/kAPI/x", "https://10.0.0.9:443/kAPI/x", "https://10.0.0.1:443/kAPI/x"},
      {3, {}, {}, "https://10.0.0.1:80/kAPI/x", "https://10.0.0.9:443/kAPI/x", "https://10.0.0.1:443/kAPI/x"},
  };
  const kapi::KapiQuery x("x");
  for (const auto& c : cases) {
    auto r = record(c.httpOrhttps, c.httpPort, c.httpsPort);
    EXPECT_EQ(kapi::urlB1(r, "10.0.0.1", x), c.b1);
    EXPECT_EQ(kapi::urlB2(r, x), c.b2);
    EXPECT_EQ(kapi::urlB3(r, "10.0.0.1", x), c.b3);
  }
  // An IPv6 address is passed in bare and the builder adds the brackets; without them its colons
  // would run into the port.
  auto v6 = record(0, 8080, {});
  EXPECT_EQ(kapi::urlB1(v6, "fe80::1", kapi::KapiQuery("x").add("a", "1")), "http://[fe80::1]:8080/kAPI/x?a=1");
  EXPECT_EQ(kapi::urlPlainHttp("fe80::1", x), "http://[fe80::1]/kAPI/x");
}

TEST(CameraUrls, CameraAddressMustBeAnIpLiteral) {
  auto r = record(0, {}, {});
  // The address must be the bare literal: a port, a path, brackets and even a trailing blank are
  // refused. B2 is not tried here because it takes no address argument.
  for (const char* bad : {"camera.example.com", "10.0.0.1:8080", "10.0.0.1/evil", "[::1]", "", "10.0.0.1 "}) {
    EXPECT_THROW(kapi::urlB1(r, bad, kapi::KapiQuery("x")), CustomError) << bad;
    EXPECT_THROW(kapi::urlB3(r, bad, kapi::KapiQuery("x")), CustomError) << bad;
  }
  EXPECT_TRUE(kapi::isIpLiteral("::1"));
  EXPECT_TRUE(kapi::isIpLiteral("192.168.0.1"));
  // Four parts are required, although some system address parsers accept the three-part short
  // form.
  EXPECT_FALSE(kapi::isIpLiteral("192.168.1"));
}

TEST(CameraUrls, UrlTextRuleAndValueEncoding) {
  // cameraUrl repairs a whole URL, so it must leave the structure and existing escapes alone:
  // "%41" stays, but the "%" in "100%&" is not followed by two hex digits and becomes "%25". A
  // fragment is cut off.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://10.0.0.1:80/kAPI/element.cgi?action=update&K=a b", "http://10.0.0.1:80/kAPI/element.cgi?action=update&K=a%20b"},
      {"http://10.0.0.1/x?a=1,2&b=+:%41", "http://10.0.0.1/x?a=1,2&b=+:%41"},
      {"http://10.0.0.1/x?a=1#frag", "http://10.0.0.1/x?a=1"},
      {"http://10.0.0.1/x?a=100%&b=[1]\"", "http://10.0.0.1/x?a=100%25&b=%5B1%5D%22"},
      {"https://[::1]:8443/x?a=\xc3\xa9", "https://[::1]:8443/x?a=%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(kapi::cameraUrl(c.in), c.out) << c.in;
  EXPECT_THROW(kapi::cameraUrl("https://10.0.0.1:80:443/kAPI"), std::invalid_argument);
  EXPECT_THROW(kapi::cameraUrl("ftp://10.0.0.1/x"), std::invalid_argument);
  EXPECT_THROW(kapi::cameraUrl("not a url"), std::invalid_argument);
  EXPECT_THROW(kapi::cameraUrlWithIpHost("http://camera.local/snap.jpg"), CustomError);

  // encodeValue handles a single value, so separators are escaped as well; of the characters here,
  // letters and "~", "_", ".", "-" stay. Running it over a finished URL would destroy the URL.
  EXPECT_EQ(kapi::encodeValue("a b&c=d,e/f~g_h.i-j%"), "a%20b%26c%3Dd%2Ce%2Ff~g_h.i-j%25");
  EXPECT_EQ(kapi::encodeValue("\xc3\xa9+"), "%C3%A9%2B");
}

// Values and keys cannot add structure to a query: "&", "=", "#", "+", ",", "%" and non-ASCII are encoded.
TEST(CameraUrls, QueryBuilderEncodesByConstruction) {
  // The key is escaped like the value: "K&x=1" becomes "K%26x%3D1" and stays one parameter.
  auto q = kapi::KapiQuery::update().add("Time.NTP.Server", "a&b=c#d+e,f%g \xc3\xa9").add("K&x=1", "v");
  EXPECT_EQ(q.text(), "element.cgi?action=update&Time.NTP.Server=a%26b%3Dc%23d%2Be%2Cf%25g%20%C3%A9&K%26x%3D1=v");
  EXPECT_EQ(kapi::KapiQuery::read("Time").text(), "element.cgi?action=read&group=Time");
  EXPECT_EQ(kapi::KapiQuery("reboot.cgi").text(), "reboot.cgi");
}

// The one reader of camera URLs: which host receives a login.
TEST(CameraUrls, HttpUrlReading) {
  // When ok is false the reader returns nothing, and the fields after it are fillers that the loop
  // never compares. The refused rows cover a port above 65535, two ports, another scheme, an empty
  // host and brackets around an IPv4 address.
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    bool hostIsIp;
    bool userInfo;
  } cases[] = {
      {"http://10.0.0.5/onvif/device_service", true, "10.0.0.5", true, false},
      {"HTTPS://[fe80::1]:8443/x", true, "fe80::1", true, false},
      {"http://10.0.0.5.example/x", true, "10.0.0.5.example", false, false},
      {"http://admin:pw@10.0.0.5/x", true, "10.0.0.5", true, true},
      {"http://10.0.0.5:65536/x", false, "", false, false},
      {"http://10.0.0.5:80:443/x", false, "", false, false},
      {"ftp://10.0.0.5/x", false, "", false, false},
      {"http:///x", false, "", false, false},
      {"http://[10.0.0.5]/x", false, "", false, false},
  };
  for (const auto& c : cases) {
    auto u = kapi::readHttpUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.url;
    // "10.0.0.5.example" begins like an address but is a name, so a prefix test would not do.
    EXPECT_EQ(u->hostIsIp, c.hostIsIp) << c.url;
    EXPECT_EQ(u->hasUserInfo, c.userInfo) << c.url;
  }
  EXPECT_TRUE(kapi::isUrlOnHost("http://10.0.0.5:8080/upload", "10.0.0.5"));
  // Addresses are compared by value, not by spelling: "0:0::1" and "::1" are the same address. The
  // port plays no part, but a login inside the URL makes the answer false even on the right host.
  EXPECT_TRUE(kapi::isUrlOnHost("http://[::1]/upload", "0:0::1"));
  EXPECT_FALSE(kapi::isUrlOnHost("http://10.0.0.5.example/upload", "10.0.0.5"));
  EXPECT_FALSE(kapi::isUrlOnHost("http://u:p@10.0.0.5/upload", "10.0.0.5"));
}

// ONVIF addresses as installers type them: each reaches the device service on its IP literal.
TEST(CameraUrls, OnvifDeviceServiceUrl) {
  const std::optional<std::string> none;
  // An address without a scheme gets http and the default path. A URL keeps its scheme and port,
  // and also its path unless that is empty or just "/". A path without a scheme is refused, as are
  // names, logins and ports out of range.
  const struct {
    const char* address;
    std::optional<std::string> url;
  } cases[] = {
      {"192.0.2.10", "http://192.0.2.10/onvif/device_service"},
      {"fe80::1", "http://[fe80::1]/onvif/device_service"},
      {"192.0.2.10:8080", "http://192.0.2.10:8080/onvif/device_service"},
      {"[fe80::1]:8080", "http://[fe80::1]:8080/onvif/device_service"},
      {"http://192.0.2.10:8080", "http://192.0.2.10:8080/onvif/device_service"},
      {"http://192.0.2.10:8080/", "http://192.0.2.10:8080/onvif/device_service"},
      {"https://192.0.2.10", "https://192.0.2.10/onvif/device_service"},
      {"http://192.0.2.10:8080/onvif/device_service", "http://192.0.2.10:8080/onvif/device_service"},
      {"http://192.0.2.10/elsewhere/device", "http://192.0.2.10/elsewhere/device"},
      {"camera.example:8080", none},
      {"http://camera.example", none},
      {"http://u:p@192.0.2.10:8080", none},
      {"192.0.2.10:8080/onvif/device_service", none},
      {"192.0.2.10:99999", none},
      {"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(kapi::onvifDeviceServiceUrl(c.address), c.url) << c.address;
}

}  // namespace
}  // namespace cvm
