// The audio detection routes: the engine lookup, the settings read and change, and a rule's confidence.
#include "analytics_fixture.hpp"

namespace cvm::test {
namespace {

// Holds two engines, 4 and 12, with equal settings, so the engine number in a reply's keys is what
// shows which one the route chose.
class AudioRoutes : public AnalyticsRoutes {
 protected:
  // The base SetUp has to run first, since it registers the routes, starts the fake camera and
  // stores its record.
  void SetUp() override {
    AnalyticsRoutes::SetUp();
    // Gives the engine lookup, which reads the Stream group, something to find.
    camera.set("Stream.1.Enabled", "1");
    for (const char* n : {"4", "12"}) {
      const std::string prefix = std::string("Analytics.Engine.") + n + ".";
      camera.set(prefix + "Enabled", "1");
      camera.setValid(prefix + "Enabled", "bool");
      camera.set(prefix + "AdvRmsLoud", "60");
      camera.setValid(prefix + "AdvRmsLoud", "int[0,100]");
      camera.set(prefix + "Rule.1.Name", "Glass");
      // A key the settings read must leave out.
      camera.set(prefix + "Other", "x");
    }
  }
  // The parameters travel in the query although the method is POST; no body is sent to the route.
  Reply confidenceChange(const std::string& query) {
    return send("POST", "/api/getConfidenceValueChange?ipaddress=" + address + "&mac=" + kMac + "&" + query);
  }
};

// The route first reads the Stream group and picks the engine from it, then explains that engine's
// group. The reply keeps AdvRmsLoud.Valid and the rule name but leaves out Enabled.Valid and
// Other.
TEST_F(AudioRoutes, SettingsReadFindsItsEngineFirst) {
  Reply four = get("/api/getAudioDetectionData");
  EXPECT_EQ(four.body, R"({"status":true,"Analytics.Engine.4.Enabled":"1",)"
                       R"("Analytics.Engine.4.AdvRmsLoud":"60","Analytics.Engine.4.AdvRmsLoud.Valid":"int[0,100]",)"
                       R"("Analytics.Engine.4.Rule.1.Name":"Glass"})");
  // The order matters: the second target can only be built from the answer to the first.
  EXPECT_EQ(received(), (std::vector<std::string>{"/kAPI/element.cgi?action=read&group=Stream",
                                                  "/kAPI/element.cgi?action=explain&group=Analytics.Engine.4"}));

  // The lookup searches the reply's text, not its keys: Stream.9.Audio.Enabled inside a value is
  // enough to move the choice from engine 4 to 12.
  camera.set("Stream.2.Name", "holds Stream.9.Audio.Enabled in a value");
  Reply twelve = get("/api/getAudioDetectionData");
  EXPECT_NE(twelve.body.find(R"("Analytics.Engine.12.Enabled":"1")"), std::string::npos) << twelve.body;
}

// Covers both ways the lookup can fail, an HTTP error status and an error text in the body. They
// give different messages.
TEST_F(AudioRoutes, AFailedEngineLookupIsReported) {
  setElementStatus(503);
  EXPECT_EQ(get("/api/getAudioDetectionData").body, R"({"status":false,"error":"Failed to fetch data: 503"})");
  setElementBody("Error 500: busy");
  EXPECT_EQ(get("/api/getAudioDetectionData").body, R"({"status":false,"error":"Invalid data"})");
  // Only the lookup was sent.
  for (const auto& target : received()) EXPECT_EQ(target, "/kAPI/element.cgi?action=read&group=Stream");
}

// The settings read answers a missing address or MAC as JSON, while the settings change lets
// MissingParameter out.
TEST_F(AudioRoutes, MissingCameraParameters) {
  EXPECT_EQ(send("GET", std::string("/api/getAudioDetectionData?mac=") + kMac).body,
            R"({"status":false,"error":"Invalid parameter"})");
  EXPECT_EQ(send("GET", "/api/getAudioDetectionData?ipaddress=" + address).body,
            R"({"status":false,"error":"Invalid parameter"})");
  EXPECT_THROW(send("GET", "/api/getApplyData?audioDetectionKey=4&rule1Enabled=1&ipaddress=" + address), MissingParameter);
  EXPECT_EQ(camera.requestCount(), 0u);
}

// Parameters with an empty value are skipped, as audioDetectionEnabled is in the second row. The
// elements go out in the route's own order, not the query's: advRmsOnset is given first but sent
// after AdvRmsLoud. The key is read as a number, so 04 becomes engine 4.
TEST_F(AudioRoutes, SettingsChangeSendsWhatIsGiven) {
  struct Case {
    const char* query;
    const char* request;  // empty: nothing is sent
    const char* reply;
  } cases[] = {
      {"audioDetectionKey=12&rule3Enabled=1", "/kAPI/element.cgi?action=update&Analytics.Engine.12.Rule.3.Enabled=1",
       R"({"status":true,"Analytics.Engine.12.Rule.3.Enabled":"1"})"},
      {"audioDetectionKey=4&audioDetectionEnabled=&advRmsOnset=5&advRmsLoud=70&rule5Enabled=0",
       "/kAPI/element.cgi?action=update&Analytics.Engine.4.AdvRmsLoud=70&Analytics.Engine.4.AdvRmsOnset=5"
       "&Analytics.Engine.4.Rule.5.Enabled=0",
       R"({"status":true,"Analytics.Engine.4.AdvRmsLoud":"70","Analytics.Engine.4.AdvRmsOnset":"5",)"
       R"("Analytics.Engine.4.Rule.5.Enabled":"0"})"},
      {"audioDetectionKey=04&audioDetectionEnabled=1", "/kAPI/element.cgi?action=update&Analytics.Engine.4.Enabled=1",
       R"({"status":true,"Analytics.Engine.4.Enabled":"1"})"},
      // Nothing to write, or no engine number: nothing is sent.
      {"audioDetectionKey=4&audioDetectionEnabled=", "", R"({"status":false,"error":"Invalid parameter"})"},
      {"rule1Enabled=1", "", R"({"status":false,"error":"Invalid parameter"})"},
      {"audioDetectionKey=four&rule1Enabled=1", "", R"({"status":false,"error":"Invalid parameter"})"},
  };
  for (const auto& c : cases) {
    // Clearing for each row keeps an earlier row's request from counting against a row that must
    // send nothing.
    camera.clearRequests();
    EXPECT_EQ(get("/api/getApplyData", c.query).body, c.reply) << c.query;
    // An empty request text stands for an empty list, so these rows fail if anything reaches the
    // camera.
    const auto expected = *c.request ? std::vector<std::string>{c.request} : std::vector<std::string>{};
    EXPECT_EQ(received(), expected) << c.query;
  }
}

// The rule is a second XML document held as text inside Data, in CDATA or with escaped brackets,
// so each layer can fail with its own message. The number is answered with a decimal part, 50 as
// 50.0, and blanks around it are accepted.
TEST_F(AudioRoutes, ConfidenceRead) {
  const std::string document =
      "<AudioDetectionRuleV1><Data><![CDATA[<rule name=\"Glass\" type=\"audio\"><parameter name=\"action\">1</parameter>"
      "<parameter name=\"confidence\">%s</parameter></rule>]]></Data></AudioDetectionRuleV1>";
  // Replaces the "%s" in a copy, so the template can be used again for the next row.
  auto withConfidence = [&](const std::string& c) {
    std::string d = document;
    return d.replace(d.find("%s"), 2, c);
  };
  struct Case {
    std::string cameraBody;
    const char* reply;
  } cases[] = {
      {withConfidence("50"), R"({"status":true,"confidence":50.0})"},
      {withConfidence(" 62.5 "), R"({"status":true,"confidence":62.5})"},
      {withConfidence("high"), R"({"status":false,"error":"Invalid XML format: the confidence \"high\" is not a number"})"},
      {withConfidence(""), R"({"status":false,"error":"Invalid XML format: the confidence \"\" is not a number"})"},
      {"<AudioDetectionRuleV1><Data>&lt;rule/&gt;</Data></AudioDetectionRuleV1>",
       R"({"status":false,"error":"Invalid XML format: no confidence parameter"})"},
      {"<AudioDetectionRuleV1/>", R"({"status":false,"error":"Invalid XML format: no Data element"})"},
  };
  for (const auto& c : cases) {
    setAnalyticsReply(Reply::text(200, c.cameraBody));
    EXPECT_EQ(get("/api/getConfidenceValue", "ruleId=2&audioDetectionKey=12").body, c.reply) << c.cameraBody;
  }
  // The engine number comes from audioDetectionKey and the rule number from ruleId.
  EXPECT_EQ(received().back(), "/kAPI/analytics.cgi?action=read&EngineID=12&RuleID=2");

  // No record, or no usable address: answered, not the plain-text 500; nothing is sent.
  camera.clearRequests();
  // This MAC has no record. The read catches the failure and answers it with the prefix
  // "Unexpected error: ".
  EXPECT_EQ(send("GET", "/api/getConfidenceValue?audioDetectionKey=4&ipaddress=" + address + "&mac=02:00:00:00:00:09").body,
            R"({"status":false,"error":"Unexpected error: No camera settings found"})");
  EXPECT_EQ(send("GET", std::string("/api/getConfidenceValue?audioDetectionKey=4&mac=") + kMac).body,
            R"({"status":false,"error":"Unexpected error: Invalid parameter"})");
  EXPECT_EQ(camera.requestCount(), 0u);
}

// Checks the document character by character. Quotes, "<" and "&" in the name and type are escaped
// to keep the attributes whole, and ">" becomes "&gt;" so that the "]]>" in the type cannot end
// the CDATA section early. The action 07 is written as the number 7.
TEST_F(AudioRoutes, ConfidenceChangeSendsTheRuleDocument) {
  setAnalyticsReply(Reply::text(200, "OK"));
  Reply reply = confidenceChange("ruleName=Glass%20%22break%22&ruleType=a%3Cb%26c%5D%5D%3E&ruleId=2&confidence=55"
                                 "&audioDetectionKey=12&action=07");
  EXPECT_EQ(reply.body, R"({"status":true,"message":"Confidence updated"})");
  auto sent = last();
  // ASSERT stops the test here, because the lines below dereference sent.
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "POST");
  // The change is spelled action=Update with a capital for analytics.cgi, unlike the update of
  // element.cgi.
  EXPECT_EQ(sent->target, "/kAPI/analytics.cgi?action=Update&EngineID=12&RuleID=2");
  EXPECT_EQ(sent->headers.get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(sent->body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<AudioDetectionRuleV1>\n"
            "  <Data><![CDATA[\n"
            "    <rule name=\"Glass &quot;break&quot;\" type=\"a&lt;b&amp;c]]&gt;\">\n"
            "    <parameter name=\"action\">7</parameter>\n"
            "      <parameter name=\"confidence\">55</parameter>\n"
            "    </rule>\n"
            "  ]]></Data>\n"
            "</AudioDetectionRuleV1>");
}

// The first three rows fail on a parameter: a confidence that is not a number, none at all, and no
// action. The last two send a valid change that the camera turns down, by status or by an error
// text in a 200 reply.
TEST_F(AudioRoutes, ConfidenceChangeFailures) {
  // The parameters every row shares are valid, so a row fails only for what it adds or leaves out.
  const std::string rest = "ruleName=G&ruleType=t&ruleId=2&audioDetectionKey=12";
  struct Case {
    std::string query;
    Reply camera;
    const char* reply;
  } cases[] = {
      {rest + "&confidence=5x&action=1", Reply::text(200, "OK"), R"({"status":false,"error":"Invalid parameter"})"},
      {rest + "&action=1", Reply::text(200, "OK"), R"({"status":false,"error":"Invalid parameter"})"},
      {rest + "&confidence=5", Reply::text(200, "OK"), R"({"status":false,"error":"Invalid parameter"})"},
      {rest + "&confidence=5&action=1", Reply::text(400, "no"), R"({"status":false,"error":"Failed: 400"})"},
      {rest + "&confidence=5&action=1", Reply::text(200, "Error 400: bad rule"), R"({"status":false,"error":"Invalid data"})"},
  };
  for (const auto& c : cases) {
    setAnalyticsReply(c.camera);
    EXPECT_EQ(confidenceChange(c.query).body, c.reply) << c.query;
  }
  // Unlike the confidence read, the change does not answer a camera without a record; the
  // exception leaves the route.
  EXPECT_THROW(send("POST", "/api/getConfidenceValueChange?confidence=5&action=1&audioDetectionKey=4&ipaddress=" + address +
                                "&mac=02:00:00:00:00:09"),
               CustomError);
}

}  // namespace
}  // namespace cvm::test
