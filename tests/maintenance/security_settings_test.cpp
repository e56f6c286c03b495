// Protocols, ports, stream authentication and the camera's HTTPS certificate against the fake camera.
#include "maintenance/maintenance_fixture.hpp"
#include "maintenance/security_config.hpp"

namespace cvm::test {
namespace {

using Targets = std::vector<std::string>;

// These tests drive the settings routes and compare three things: the reply, the requests that
// reached the camera, and the stored record. A test that needs the record back in its first state
// calls storeRecord() again midway.
class SecuritySettings : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    storeRecord();
  }
};

TEST_F(SecuritySettings, ProtocolWordsAndPortsAreCheckedAndStoredOnlyWhenTheCameraTakesThem) {
  const std::string invalid = R"({"status":false,"error":"Invalid parameter"})";
  // For an accepted case "sent" serves twice: it is the query expected at the camera and the
  // source of the echo expected in the reply. The refused ones cover wrong case, an empty word,
  // and ports that are zero, too large, negative or not all digits.
  struct Case {
    const char* route;
    const char* query;
    const char* sent;  // empty: nothing reaches the camera
    bool ok;
  } cases[] = {
      {"updateHttpHttps", "typeOfAuth=Both", "Network.Http.Enabled=1&Network.Https.Enabled=1", true},
      {"updateHttpHttps", "typeOfAuth=HTTP", "Network.Http.Enabled=1&Network.Https.Enabled=0", true},
      {"updateHttpHttps", "typeOfAuth=https", "", false},
      {"updateHttpHttps", "typeOfAuth=", "", false},
      {"updateSecurityHTTPPortNumber", "httpPortNumber=1500", "Network.Http.Port=1500", true},
      {"updateSecurityHTTPPortNumber", "httpPortNumber=0", "", false},
      {"updateSecurityHTTPsPortNumber", "httpsPortNumber=65536", "", false},
      {"updateSecurityHTTPsPortNumber", "httpsPortNumber=84a3", "", false},
      {"updateSecurityHTTPsPortNumber", "httpsPortNumber=-1", "", false},
  };
  for (const auto& c : cases) {
    camera.clearRequests();
    Reply reply = get(c.route, c.query);
    if (c.ok) {
      // The camera echoes each pair it took on a line; "1500" holds "500" and is no error.
      std::string echo = c.sent;
      // Each "&" becomes the two characters backslash and n, as a line break is written in JSON.
      // Two pairs "A=1&B=0" are thus expected as A=1\nB=0 and a closing \n. The search can restart
      // at the front because the replacement holds no "&".
      for (auto at = echo.find('&'); at != std::string::npos; at = echo.find('&')) echo.replace(at, 1, "\\n");
      EXPECT_EQ(reply.body, R"({"status":true,"data":")" + echo + R"(\n"})") << c.query;
    } else {
      EXPECT_EQ(reply.body, invalid) << c.query;
    }
    // A refused value expects an empty list, so the check must come before anything is sent.
    EXPECT_EQ(received(), c.ok ? Targets{std::string("GET /kAPI/element.cgi?action=update&") + c.sent} : Targets{})
        << c.query;
  }
  // The record is read once, after all cases. It holds the one accepted port, which the refused 0
  // after it did not overwrite, and 0 for the scheme, as HTTP was the last accepted word.
  EXPECT_EQ(record()->httpPort, 1500);
  EXPECT_EQ(record()->httpOrhttps, 0);
}

TEST_F(SecuritySettings, TheRecordFollowsAnAcceptedSchemeAndPortButNotAnErrorPage) {
  EXPECT_EQ(get("updateHttpHttps", "typeOfAuth=HTTPS").status, 200u);
  EXPECT_EQ(record()->httpOrhttps, 1);
  // Choosing HTTPS alone also turns HTTP off at the camera, so the next request has to use the new
  // scheme to get through.
  EXPECT_EQ(camera.value("Network.Http.Enabled"), "0");
  camera.clearRequests();
  EXPECT_EQ(get("updateSecurityHTTPsPortNumber", "httpsPortNumber=8443").status, 200u);
  EXPECT_EQ(record()->httpsPort, 8443);
  // The list was cleared after the scheme change, so it holds the port update only. The assertion
  // guards the index 1 below.
  ASSERT_EQ(camera.requests().size(), 2u);
  EXPECT_TRUE(camera.requests()[1].https);  // the new scheme at once

  storeRecord();
  // Only the body is replaced and no status is set, so the failure has to be recognised from the
  // text of the page.
  camera.setFault("/kAPI/element.cgi", Fault{.body = "Error 500: port in use\n"});
  Reply refused = get("updateHttpHttps", "typeOfAuth=Both");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, R"({"status":false,"error":"Invalid data"})");
  EXPECT_EQ(get("updateSecurityHTTPPortNumber", "httpPortNumber=8080").status, 500u);
  // These are the values storeRecord() put back above; the scheme 1 and the port 8443 from the
  // first half are gone.
  EXPECT_EQ(record()->httpOrhttps, 0);
  EXPECT_EQ(record()->httpPort, 80);
}

TEST_F(SecuritySettings, AuthenticationUpdatesAskForTheProgramsPassword) {
  // The entered password differs from the stored "vorpy" only in its first letter, so the
  // comparison must respect case. It is made before the camera is contacted.
  Reply wrong = get("updateAuthentication", "typeOfAuth=1&enteredPassword=Vorpy");
  EXPECT_EQ(wrong.status, 500u);
  EXPECT_EQ(wrong.body, R"({"status":false,"error":"Password mismatch"})");
  EXPECT_EQ(camera.requestCount(), 0u);

  EXPECT_EQ(get("updateAuthentication", "typeOfAuth=1&enteredPassword=vorpy").body,
            R"({"status":true,"data":"Security.SessionAuthentication=1\n"})");
  EXPECT_EQ(get("updateVideoAuthenticate", "enableVideoAuthenticate=0&enteredPassword=vorpy").body,
            R"({"status":true,"data":"Security.VideoAuthentication=0\n"})");
  // Bulk runs send without a password.
  auto bulk = [](std::string ip) -> Task<bool> {
    // The address is a by-value parameter, so the coroutine's own frame keeps it across the
    // suspension. The target takes its login from the record stored under this mac.
    CameraTarget c = co_await CameraTarget::withRecord(std::move(ip), kMac);
    // The last argument lets the empty password pass. Through the route, a password that does not
    // match the record is refused.
    Result<CameraText> result = co_await SecurityConfig::updateSecurityVideoAuthenticate(std::move(c), "1", "", true);
    co_return result.isSuccess();
  };
  EXPECT_TRUE(loop.onLoop(bulk(address)));
  EXPECT_EQ(camera.value("Security.VideoAuthentication"), "1");
  for (const auto& r : camera.requests()) EXPECT_TRUE(r.headers.get("Content-Type")->starts_with("application/xml"));
}

TEST_F(SecuritySettings, TheReadAnswersEveryKeyOfItsGroups) {
  camera.set("Network.Https.Port", "443");
  camera.set("Network.IPv6.Enabled", "0");
  camera.set("Security.VideoAuthentication", "1");
  // This key belongs to none of the groups read, so it must be missing from the answer below.
  camera.set("System.Hostname", "cam");
  EXPECT_EQ(get("getSecurityConfigData").body,
            R"({"status":true,"Network.Https.Port":"443","Network.IPv6.Enabled":"0","Security.VideoAuthentication":"1"})");
  EXPECT_EQ(received(), Targets{"GET /kAPI/element.cgi?action=read&group=Network.Https&group=Network.Http"
                                "&group=Security&group=Network.IPv6"});
}

// A reply of many distinct keys is answered as the small-reply rules say (order of first appearance,
// a repeated key's last value, error lines and lines with two "=" left out, blanks trimmed), and is taken
// apart and written out off the loop.
TEST_F(SecuritySettings, AReadWithManyDistinctKeysIsAnsweredInOrderOffTheLoop) {
  // The blanks around this first pair must be trimmed from both key and value.
  std::string body = "  Spaced.Key = x \n";
  std::vector<std::pair<std::string, std::string>> expected{{"Spaced.Key", "x"}};
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "Security.Key" + std::to_string(i), value = "v" + std::to_string(i);
    body += key + "=" + value + "\n";
    expected.emplace_back(key, value);
    // Both lines that must be left out sit in the middle, so the pairs after them show that
    // reading goes on.
    if (i == 10000) body += "[Error 400] Network.IPv6 not found\nTwo=a=b\n";
  }
  // Both keys are repeats, and the last line has no line break at its end, so it must still be
  // read.
  body += "Security.Key7=late\nSpaced.Key=y";
  // Spaced.Key takes index 0, so Security.Key0 is at 1 and Security.Key7 at 8. A repeat changes
  // the value but keeps the place of the first appearance.
  expected[8].second = "late";
  expected[0].second = "y";
  std::string reply = R"({"status":true)";
  for (const auto& [k, v] : expected) reply += ",\"" + k + "\":\"" + v + "\"";
  reply += "}";

  camera.setFault("/kAPI/element.cgi", Fault{.body = body});
  // The counter keeps running, so only its growth during this request is compared.
  const std::size_t before = decodeJobsStarted();
  EXPECT_EQ(get("getSecurityConfigData").body, reply);
  // The reply's text checked, its pairs taken apart, the answer written: each on a decode lane.
  EXPECT_GE(decodeJobsStarted() - before, 3u);

  camera.setFault("/kAPI/element.cgi", Fault{.body = "Security.Mode=1\nSecurity.Mode=2\n"});
  const std::size_t small = decodeJobsStarted();
  EXPECT_EQ(get("getSecurityConfigData").body, R"({"status":true,"Security.Mode":"2"})");
  // A two-line reply is handled on the loop itself: the counter must not move at all.
  EXPECT_EQ(decodeJobsStarted(), small);
}

TEST_F(SecuritySettings, TheReadOfACameraWithoutHttpsAnswersItsOtherGroups) {
  // The camera answers the groups it lacks (HTTPS, IPv6) with error lines.
  camera.reportMissingGroups(true);
  // Error lines do not fail this read as an error page fails an update: the groups that did arrive
  // are still answered.
  camera.set("Network.Http.Port", "80");
  camera.set("Security.VideoAuthentication", "1");
  EXPECT_EQ(get("getSecurityConfigData").body,
            R"({"status":true,"Network.Http.Port":"80","Security.VideoAuthentication":"1"})");
}

TEST_F(SecuritySettings, CertificatePagesPassTheCamerasTextAndFailOnItsErrorPage) {
  // Each form field has its own key at the camera, and an empty one is sent as an empty value.
  // "A%26B" must stay encoded, since a bare "&" would end the organization's value after "A".
  const std::string csr =
      "csrCountry=DE&csrProvince=Bay%20ern&csrLocality=M&csrOrganization=A%26B&csrOu=&csrCName=cam.local"
      "&csrSan_0=10.0.0.5&csrSan_1=&csrSan_2=&csrSan_3=";
  EXPECT_EQ(get("generateCsr", csr).body, R"({"status":true,"data":"OK\n"})");
  EXPECT_EQ(get("getViewSecurityCertificate").body, R"({"status":true,"data":"OK\n"})");
  EXPECT_EQ(get("deleteCertificateApi").body, R"({"status":true,"data":"OK\n"})");
  EXPECT_EQ(received(),
            (Targets{"GET /kAPI/certificate.cgi?action=create&Certificate.CSR.Country=DE&Certificate.CSR.Province=Bay%20ern"
                     "&Certificate.CSR.Locality=M&Certificate.CSR.Organization=A%26B&Certificate.CSR.OU="
                     "&Certificate.CSR.CName=cam.local&Certificate.CSR.SAN_0=10.0.0.5&Certificate.CSR.SAN_1="
                     "&Certificate.CSR.SAN_2=&Certificate.CSR.SAN_3=",
                     "GET /kAPI/certificate.cgi?action=read&certificateType=HTTPS",
                     "GET /kAPI/certificate.cgi?action=delete&certificateType=HTTPS"}));

  // An error page inside a 200 reply is a failure.
  for (const char* body : {"Error 400: no certificate\n", "\n[Error] busy\n"}) {
    // The two bodies differ in shape: a plain "Error" at the very start, and a bracketed one after
    // an empty line. Both are answered with the general message, not the camera's text.
    camera.setFault("/kAPI/certificate.cgi", Fault{.body = body});
    EXPECT_EQ(get("getViewSecurityCertificate").body, R"({"status":false,"error":"Invalid data"})") << body;
  }
}

TEST_F(SecuritySettings, CertificateUploadLogsInOnlyWhenAskedWithTheSchemeTheCameraNames) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  Reply digest = upload("postSecurityCertificate", "file", pem);
  EXPECT_EQ(digest.body, R"({"status":true,"data":"success"})");
  auto requests = camera.requests();
  ASSERT_EQ(requests.size(), 2u);  // the pre-flight is refused, the upload carries Digest
  EXPECT_FALSE(requests[0].headers.has("Authorization"));
  // The first request goes out without the certificate, so the file is sent only once the login
  // scheme is known.
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_TRUE(requests[1].headers.get("Authorization")->starts_with("Digest "));
  EXPECT_EQ(requests[1].target, "/kAPI/certificate.cgi?action=download&certificateType=HTTPS");
  // The body is searched, not compared whole, because the upload wraps the file in a form. The
  // file's text itself must arrive unchanged, line breaks included.
  EXPECT_NE(requests[1].body.find(pem), std::string::npos);

  camera.clearRequests();
  // The file is looked up under the field name "file". Another name is refused before the camera
  // is contacted.
  EXPECT_EQ(upload("postSecurityCertificate", "certificate", pem).body,
            R"({"status":false,"error":"No file found in the request"})");
  EXPECT_EQ(camera.requestCount(), 0u);

  // A camera that serves only HTTP with Basic is answered as its other requests are.
  camera.setAuth(FakeAuth::basic);
  EXPECT_EQ(upload("postSecurityCertificate", "file", pem).body, R"({"status":true,"data":"success"})");
  requests = camera.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].headers.has("Authorization"));
  EXPECT_TRUE(requests[1].headers.get("Authorization")->starts_with("Basic "));
  EXPECT_FALSE(requests[1].https);
  EXPECT_NE(requests[1].body.find(pem), std::string::npos);
  storeRecord(1);
  EXPECT_EQ(upload("postSecurityCertificate", "file", pem).body, R"({"status":true,"data":"success"})");
  // Only the last request is looked at, so this does not fix how many come before it.
  EXPECT_TRUE(camera.requests().back().headers.get("Authorization")->starts_with("Basic "));

  // A reply with status 200 can still be a refusal. Here the camera's own sentence is passed on as
  // the error, unlike the view page above, which answers "Invalid data".
  camera.setCanned("/kAPI/certificate.cgi", Reply::text(200, "Error: certificate does not match the key", "text/plain"));
  EXPECT_EQ(upload("postSecurityCertificate", "file", pem).body,
            R"({"status":false,"error":"Error: certificate does not match the key"})");
}

}  // namespace
}  // namespace cvm::test
