// The object tracking engine routes: engine lookups, status and confidence, classifications and rules.
#include "analytics/analytics_xml.hpp"
#include "analytics_fixture.hpp"

namespace cvm::test {
namespace {

using EngineRoutes = AnalyticsRoutes;

// The routes talk to two camera programs: element.cgi for settings and lookups, analytics.cgi for
// classifications and rules. Both need a prepared answer before the rows are run.
TEST_F(EngineRoutes, EachRouteSendsItsRequest) {
  // The smallest document that getAIObjectType accepts: without an ObjectTrackingEngineV2 element
  // that route answers with an invalid data format.
  setAnalyticsReply(Reply::text(200, "<Engine><ObjectTrackingEngineV2/></Engine>"));
  setElementBody("");  // the fake's store knows no "action=Read"
  // The engine is read as a number and written back, so resourceId=06 is sent as 6. A rule id is
  // decoded and encoded again: 5%266 means "5&6" and must go out as 5%266, or the camera would see
  // the "&" as the start of another parameter. An empty image source becomes 1 for the confidence
  // update. The text of a rule does not appear in the target, since it travels in the body.
  const std::vector<SentCase> cases = {
      {"/api/getGroupSingleCamera/", "",
       "/kAPI/element.cgi?action=Read&group=Analytics.Engine.1.Name&group=Analytics.Engine.1.Enabled"
       "&group=Analytics.Engine.2.Name&group=Analytics.Engine.2.Enabled&group=Analytics.Engine.3.Name"
       "&group=Analytics.Engine.3.Enabled&group=Analytics.Engine.4.Enabled&group=Analytics.Engine.4.Name"},
      {"/api/getGroup/", "", "/kAPI/element.cgi?action=read&group=ResourceGroup.*"},
      {"/api/getAnalyticsStatus/", "imageSourceId=1&resourceId=06",
       "/kAPI/element.cgi?action=read&group=Analytics.Engine.6.Enabled&group=Analytics.Engine.6.MinConfidence"},
      {"/api/updateAnalyticsStatus/", "imageSourceId=1&analytics_status=1&resourceId=11",
       "/kAPI/element.cgi?action=update&Analytics.Engine.11.Enabled=1"},
      {"/api/updateAIObjectDetectionMinConfidence", "value=40&imageSourceId=&resourceId=3",
       "/kAPI/element.cgi?action=update&Analytics.Engine.3.MinConfidence=40&ImageSourceId=1"},
      {"/api/updateAIObjectDetectionMinConfidence", "value=40&imageSourceId=2&resourceId=3",
       "/kAPI/element.cgi?action=update&Analytics.Engine.3.MinConfidence=40&ImageSourceId=2"},
      {"/api/getAIObjectType/", "imageSourceId=1&resourceId=3", "/kAPI/analytics.cgi?action=Read&EngineID=3"},
      {"/api/getAIObjectClassification/", "imageSourceId=1&resourceId=3",
       "/kAPI/analytics.cgi?action=Read&EngineID=3&RuleID=*"},
      {"/api/createNewRule/", "rule=%3Crule%2F%3E&imageSourceId=1&resourceId=3",
       "/kAPI/analytics.cgi?action=Create&EngineID=3"},
      {"/api/updateRule/", "rule=x&rule_id=5%266&imageSourceId=1&resourceId=3",
       "/kAPI/analytics.cgi?action=Update&EngineID=3&RuleID=5%266"},
      {"/api/deleteAIObjectClassification/", "rule_id=5&imageSourceId=1&resourceId=9",
       "/kAPI/analytics.cgi?action=Delete&EngineID=9&RuleID=5"},
  };
  expectSent(cases);
}

// Follows one rule from the percent-encoded query to the body of the camera request, then checks
// how the two rule-sending routes report a refusal.
TEST_F(EngineRoutes, RulesArePostedAsTheyCame) {
  setAnalyticsReply(Reply::text(200, "OK"));
  // The rule element is never closed, so this is not well-formed XML. It must arrive unchanged,
  // which shows that the route neither parses nor repairs it.
  const std::string rule = "<rule name=\"Gate\" type=\"tripwire\">&amp; not checked";
  // Only the percent-encoding is undone: %26amp%3B turns into "&amp;" and stays that way. Decoding
  // the XML entity too would change the rule's meaning for the camera.
  Reply reply = get("/api/createNewRule/", "rule=%3Crule%20name%3D%22Gate%22%20type%3D%22tripwire%22%3E%26amp%3B%20not%20checked"
                                           "&imageSourceId=1&resourceId=3");
  // "OK" holds no key=value line, and the route still reports success with nothing but the status.
  EXPECT_EQ(reply.body, R"({"status":true})");
  auto sent = last();
  // Stops the test when no request was recorded, because the lines below dereference the optional.
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "POST");
  EXPECT_EQ(sent->body, rule);
  EXPECT_EQ(sent->headers.get("Content-Type"), "application/xml; charset=utf-8");

  // A status other than 200, or an error page inside a 200, is a failure.
  setAnalyticsReply(Reply::text(400, "bad"));
  EXPECT_EQ(get("/api/updateRule/", "rule=x&rule_id=1&imageSourceId=1&resourceId=3").body,
            R"({"status":false,"error":"Failed to fetch data: 400"})");
  setAnalyticsReply(Reply::text(200, "[Error] rule rejected\n"));
  EXPECT_EQ(get("/api/createNewRule/", "rule=x&imageSourceId=1&resourceId=3").body,
            R"({"status":false,"error":"Invalid data"})");
}

// The camera's text is turned into the keys the client expects. Each row gives one body and the
// reply it must produce, odd lines included.
TEST_F(EngineRoutes, LookupAndStatusReplies) {
  // Engine lookup strips quotes from names, compares them with case and skips lines without "=".
  // In the second row engine 4 appears first and engine 2 after it, so 2 is the answer although
  // engine 4's Name line is last. getGroup takes the Id whose index equals Count: Count=2 picks Id
  // 2, giving 7, and Count=0 picks Id 0, giving 11; group 2 has a Count but no such Id and is left
  // out. Status replies name engine 11 or 15 as Analytics.Engine.3.
  const std::vector<ReplyCase> cases = {
      {"/api/getGroupSingleCamera/", "",
       "Analytics.Engine.1.Name=\"Audio\"\nAnalytics.Engine.2.Name=\"ObjectTrackingEngineV2\"\nAnalytics.Engine.3\nnoise\n",
       R"({"status":true,"activeTrackingEngineId":"2"})"},
      // The engine whose first line comes later wins.
      {"/api/getGroupSingleCamera/", "",
       "Analytics.Engine.4.Enabled=1\nAnalytics.Engine.2.Name=ObjectTrackingEngineV2\n"
       "Analytics.Engine.4.Name=ObjectTrackingEngineV2\n",
       R"({"status":true,"activeTrackingEngineId":"2"})"},
      {"/api/getGroupSingleCamera/", "", "Analytics.Engine.1.Name=objecttrackingenginev2\n",
       R"({"status":true,"activeTrackingEngineId":null})"},
      {"/api/getGroup/", "",
       "ResourceGroup.1.AnalyticsEngine.Count=2\nResourceGroup.1.AnalyticsEngine.2.Id=7\n"
       "ResourceGroup.2.AnalyticsEngine.Count=1\nResourceGroup.3.AnalyticsEngine.Count=0\n"
       "ResourceGroup.3.AnalyticsEngine.0.Id=11\n",
       R"({"status":true,"resourceGroup1":"7","resourceGroup3":"11"})"},
      {"/api/getAnalyticsStatus/", "imageSourceId=1&resourceId=11",
       "Analytics.Engine.11.Enabled=1\nAnalytics.Engine.11.MinConfidence=40\nAnalytics.Engine.2.Enabled=0\n",
       R"({"status":true,"Analytics.Engine.3.Enabled":"1","Analytics.Engine.3.MinConfidence":"40"})"},
      {"/api/getAnalyticsStatus/", "imageSourceId=1&resourceId=2", "Analytics.Engine.2.Enabled=1\n", R"({"status":true})"},
      {"/api/updateAnalyticsStatus/", "imageSourceId=1&analytics_status=0&resourceId=15",
       "Analytics.Engine.15.Enabled=0\nAnalytics.Engine.15.MinConfidence=40\n",
       R"({"status":true,"Analytics.Engine.3.Enabled":"0"})"},
      // The shared sender keeps a value that holds "=" or the words of an error line, and fails on an
      // error line.
      {"/api/updateAIObjectDetectionMinConfidence", "value=40&imageSourceId=1&resourceId=3",
       "Analytics.Engine.3.MinConfidence=a=b\n", R"({"status":true,"Analytics.Engine.3.MinConfidence":"a=b"})"},
      {"/api/updateAIObjectDetectionMinConfidence", "value=400&imageSourceId=1&resourceId=3", "Error 400: out of range\n",
       R"({"status":false,"error":"Invalid data"})"},
      {"/api/updateAIObjectDetectionMinConfidence", "value=400&imageSourceId=1&resourceId=3",
       "Analytics.Engine.3.MinConfidence=Error 500 inside a value\n",
       R"({"status":true,"Analytics.Engine.3.MinConfidence":"Error 500 inside a value"})"},
      {"/api/updateAIObjectDetectionMinConfidence", "value=400&imageSourceId=1&resourceId=3",
       "Analytics.Engine.3.MinConfidence=400\nError 400: out of range\n", R"({"status":false,"error":"Invalid data"})"},
  };
  expectElementReplies(cases);
}

TEST_F(EngineRoutes, AnyEngineIsSwitchedAndOnlyTheTrackingEnginesAnswer) {
  // A single-sensor camera's tracking engine may be 1, 2 or 4: its switch is sent like any other,
  // and the reply names only the tracking engines 3, 6, 9, 12, 7, 11 and 15.
  for (const char* engine : {"1", "2", "4", "5", "13", "6"}) {
    // Starts each round with an empty log, so that the last request looked at below belongs to
    // this engine.
    camera.clearRequests();
    const std::string number = engine;
    Reply reply = get("/api/updateAnalyticsStatus/", "imageSourceId=1&analytics_status=1&resourceId=" + number);
    // Engine 6 is reported under the key of engine 3, so a client reads one key whichever tracking
    // engine was switched. The other numbers in the list get a bare success.
    EXPECT_EQ(reply.body, number == "6" ? R"({"status":true,"Analytics.Engine.3.Enabled":"1"})" : R"({"status":true})") << engine;
    const auto sent = camera.requests();
    // Calling back() on an empty vector is undefined, so the round must stop here if nothing was
    // sent.
    ASSERT_FALSE(sent.empty()) << engine;
    // The request keeps the real number even where the reply does not: engine 6 is switched as
    // Analytics.Engine.6 and answered as Analytics.Engine.3.
    EXPECT_EQ(sent.back().target, "/kAPI/element.cgi?action=update&Analytics.Engine." + number + ".Enabled=1");
  }
}

// The query in the loop serves three routes at once; rule_id is there for the deletion, so that
// the bad engine number is what makes it fail.
TEST_F(EngineRoutes, EngineNumbersAreCheckedBeforeSending) {
  // An engine that is no integer is the plain-text 500.
  for (const char* path : {"/api/getAnalyticsStatus/", "/api/getAIObjectType/", "/api/deleteAIObjectClassification/"})
    EXPECT_ANY_THROW(get(path, "imageSourceId=1&rule_id=1&resourceId=abc")) << path;
  // imageSourceId is demanded although the camera request for this route does not contain it.
  EXPECT_THROW(get("/api/getAIObjectType/", "resourceId=3"), MissingParameter);
  // Counts over all the calls above, so none of them may have reached the camera before its
  // parameters were found wrong.
  EXPECT_EQ(camera.requestCount(), 0u);
}

TEST_F(EngineRoutes, StatusReadGoesToTheStoredAddress) {
  setElementBody("Analytics.Engine.3.Enabled=1\n");
  const std::string elsewhere = freeLoopbackAddress();
  // The status read succeeds although the request names another address, because it goes to the
  // camera in the stored record.
  EXPECT_EQ(get("/api/getAnalyticsStatus/", "imageSourceId=1&resourceId=3", elsewhere).body,
            R"({"status":true,"Analytics.Engine.3.Enabled":"1"})");
  // getGroup uses the address of the request, so the same address that did no harm above makes it
  // fail.
  EXPECT_EQ(get("/api/getGroup/", "", elsewhere).status, 500u);
}

// The query is the same for each row and only the camera's body changes. Engine 6 comes back as
// engine 3, whereas 7 and 11, which the status routes do translate, yield a bare success here.
TEST_F(EngineRoutes, DeletionAnswersOnlyTheRuleEngines) {
  struct Case {
    const char* cameraBody;
    const char* reply;
  } cases[] = {
      {"Analytics.Engine.6.Enabled=1\n", R"({"status":true,"Analytics.Engine.3.Enabled":"1"})"},
      {"Analytics.Engine.7.Enabled=1\nAnalytics.Engine.11.Enabled=1\n", R"({"status":true})"},
      {"Error 500: internal\n", R"({"status":false,"error":"Invalid data"})"},
  };
  for (const auto& c : cases) {
    // The deletion goes to analytics.cgi, so its key=value answer is set as the analytics reply
    // and not as the element body.
    setAnalyticsReply(Reply::text(200, c.cameraBody));
    EXPECT_EQ(get("/api/deleteAIObjectClassification/", "rule_id=1&imageSourceId=1&resourceId=6").body, c.reply);
  }
}

// Labels come from the first ObjectTrackingEngineV2 element at any depth, and a Classification
// without Label gives an empty string. An element with a prefix, such as x:ObjectTrackingEngineV2,
// does not match. Rules are XML inside the text of Data, so they are parsed a second time. A
// parameter named id sets the rule's id, hence "inner" and not 4. Nameless parameters share the
// key "Unknown", where the later "xy" replaces "a".
TEST_F(EngineRoutes, ClassificationAndRuleReplies) {
  struct Case {
    const char* path;
    const char* cameraBody;
    const char* reply;
  } cases[] = {
      {"/api/getAIObjectType/",
       R"(<E><ObjectTrackingEngineV2><C><Classification Label="Person"/><Classification/></C></ObjectTrackingEngineV2>)"
       R"(<ObjectTrackingEngineV2><Classification Label="Later"/></ObjectTrackingEngineV2></E>)",
       R"({"status":true,"classifications":["Person",""]})"},
      {"/api/getAIObjectType/", "<E><x:ObjectTrackingEngineV2/></E>",
       R"({"status":false,"error":"Invalid data format: no ObjectTrackingEngineV2 element"})"},
      {"/api/getAIObjectClassification/", "<Rules/>", R"({"status":true,"rules":[]})"},
      {"/api/getAIObjectClassification/",
       "<Rules><ObjectTrackingRuleV2 id=\"4\"><Data><![CDATA[<rule name=\"Gate\" type=\"tripwire\">"
       "<parameter name=\"direction\">both</parameter><parameter name=\"canvas\"><line><point x=\" 10 \" y=\"20.5\"/>"
       "<point x=\"1\"/><point x=\"120\" y=\"-3\"/></line></parameter><parameter name=\"id\">inner</parameter>"
       "</rule>]]></Data></ObjectTrackingRuleV2></Rules>",
       R"({"status":true,"rules":[{"id":"inner","name":"Gate","type":"tripwire","direction":"both","canvas":"",)"
       R"("tripwirePoints":[{"x":10.0,"y":20.5},{"x":120.0,"y":-3.0}]}]})"},
      // Escaped text instead of CDATA; parameters without a name; "Tripwire" is no tripwire.
      {"/api/getAIObjectClassification/",
       "<Rules><ObjectTrackingRuleV2><Data>&lt;rule type=\"Tripwire\"&gt;&lt;parameter&gt;a&lt;/parameter&gt;"
       "&lt;parameter&gt;&lt;b&gt;x&lt;/b&gt;y&lt;/parameter&gt;&lt;/rule&gt;</Data></ObjectTrackingRuleV2>"
       "<x:ObjectTrackingRuleV2/></Rules>",
       R"({"status":true,"rules":[{"id":null,"name":null,"type":"Tripwire","Unknown":"xy"}]})"},
      {"/api/getAIObjectClassification/",
       "<Rules><ObjectTrackingRuleV2><Data>&lt;rule type=\"tripwire\"/&gt;</Data></ObjectTrackingRuleV2></Rules>",
       R"({"status":true,"rules":[{"id":null,"name":null,"type":"tripwire","tripwirePoints":[]}]})"},
  };
  // Tripwire points are read only for the exact type "tripwire". Blanks around a number are
  // accepted, so " 10 " gives 10.0, and a point lacking x or y is left out, so three points in the
  // canvas become two. Bodies are compared as text, which also fixes the order of the keys and the
  // form of the numbers.
  for (const auto& c : cases) {
    setAnalyticsReply(Reply::text(200, c.cameraBody));
    EXPECT_EQ(get(c.path, "imageSourceId=1&resourceId=3").body, c.reply) << c.cameraBody;
  }
}

// A long answer must give the same result as a short one, though it is handled on another path.
TEST_F(EngineRoutes, ALargeDocumentIsReadToo) {
  std::string body = "<E><ObjectTrackingEngineV2>";
  // The labels add up to about 1.47 million bytes, clear of the 1,048,576 checked below.
  // Shortening them or lowering the count could drop the test back onto the small-document path
  // unnoticed, if that check were not there.
  for (int i = 0; i < 40000; ++i) body += "<Classification Label=\"class " + std::to_string(i) + "\"/>";
  body += "</ObjectTrackingEngineV2></E>";
  ASSERT_GT(body.size(), std::size_t(1) << 20);  // read away from the loop
  setAnalyticsReply(Reply::text(200, body));
  Reply reply = get("/api/getAIObjectType/", "imageSourceId=1&resourceId=3");
  // A failed request must stop the test here, before its body is taken for a list of labels.
  ASSERT_EQ(reply.status, 200u);
  const Json labels = Json::parse(reply.body)["classifications"];
  ASSERT_EQ(labels.size(), 40000u);
  // With the count known, the last label shows that the order was kept and the end of the document
  // was not cut off.
  EXPECT_EQ(labels.back(), "class 39999");
}

// Calls the readers directly, without a camera or a route, so that the exceptions themselves can
// be seen.
TEST(RuleListReader, RefusesWhatItCannotRead) {
  // One broken rule makes the whole document fail; it is not skipped. The "nan" row matters
  // because common number parsers accept that word, while JSON has no way to write it.
  const char* bad[] = {
      "<Rules><ObjectTrackingRuleV2 id=\"1\"/></Rules>",                                   // no Data
      "<Rules><ObjectTrackingRuleV2><Data>&lt;other/&gt;</Data></ObjectTrackingRuleV2></Rules>",  // no rule
      "<Rules><ObjectTrackingRuleV2><Data>&lt;rule</Data></ObjectTrackingRuleV2></Rules>",  // inner not XML
      "<Rules><ObjectTrackingRuleV2><Data><![CDATA[<rule type=\"tripwire\"><parameter name=\"canvas\"/></rule>]]></Data>"
      "</ObjectTrackingRuleV2></Rules>",  // canvas without line
      "<Rules><ObjectTrackingRuleV2><Data><![CDATA[<rule type=\"tripwire\"><parameter name=\"canvas\"><line>"
      "<point x=\"ten\" y=\"1\"/></line></parameter></rule>]]></Data></ObjectTrackingRuleV2></Rules>",  // not a number
      "<Rules><ObjectTrackingRuleV2><Data><![CDATA[<rule type=\"tripwire\"><parameter name=\"canvas\"><line>"
      "<point x=\"nan\" y=\"1\"/></line></parameter></rule>]]></Data></ObjectTrackingRuleV2></Rules>",
      "<Rules>",  // not well-formed
      "",
  };
  for (const char* body : bad) EXPECT_THROW(analytics::readDetectionRules(body), std::runtime_error) << body;
  std::string open, close;
  // Each opening tag gets its closing tag, so the document is well-formed and depth is the only
  // reason left to refuse it: 100 levels against a limit of 64.
  for (int i = 0; i < 100; ++i) open += "<a>", close += "</a>";
  // EXPECT_THROW checks only the type, and the type is the same for the other refusals. Catching
  // the exception by hand lets the message prove that the depth limit was what stopped the reader.
  try {
    analytics::readDetectionRules(open + "<x/>" + close);
    // Reached only when nothing was thrown; without it, a reader that accepts the document would
    // pass the test.
    ADD_FAILURE() << "a document nested 100 deep was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "elements nested more than 64 deep");
  }
  // A DTD's entities are not expanded.
  EXPECT_EQ(analytics::readClassificationLabels(
                "<!DOCTYPE r [<!ENTITY e \"x\">]><r><ObjectTrackingEngineV2><Classification Label=\"&e;\"/>"
                "</ObjectTrackingEngineV2></r>"),
            std::vector<std::string>{"&e;"});
}

}  // namespace
}  // namespace cvm::test
