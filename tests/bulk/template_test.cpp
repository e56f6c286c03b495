// The template's JSON form: exact writing, strict reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "bulk/json_text.hpp"
#include "bulk/model/bulk_config_data.hpp"
#include "support/test_helpers.hpp"

namespace cvm {
namespace {

// Drops the one newline that ends a golden file, because the writer's text has none. The test for
// an empty text must come first: back() needs at least one character.
std::string golden(const std::string& name) {
  std::string text = test::slurp(std::filesystem::path(CVM_SOURCE_DIR) / "tests/bulk/golden" / name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string rewritten(const std::string& text) { return BulkConfigData::fromJsonText(text).toJsonText(); }

TEST(BulkTemplateTest, WrittenTemplatesReadBackByteForByte) {
  const std::string full = golden("full_template.json");
  // An empty text is not a template, so the test stops here with a plain failure instead of an
  // exception from the reader.
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(rewritten(full), full);
  EXPECT_EQ(rewritten(golden("empty_written.json")), golden("empty_written.json"));
  // The same template built in memory and written gives that text too.
  EXPECT_EQ(BulkConfigData::fromJson(BulkConfigData::fromJsonText(full).toJson()),
            BulkConfigData::fromJsonText(full));
}

TEST(BulkTemplateTest, ReadingAppliesKindsDefaultsAndSetsThenWritesEveryKey) {
  // An empty object is a valid template, and writing it gives every key. An explicit null for
  // "analytics" gives the same text as leaving it out.
  EXPECT_EQ(rewritten("{}"), golden("empty_written.json"));
  EXPECT_EQ(rewritten(R"({"analytics":null})"), golden("empty_written.json"));
  const std::string loose = golden("loose_input.json");
  ASSERT_FALSE(loose.empty());
  EXPECT_EQ(rewritten(loose), golden("loose_written.json"));
}

TEST(BulkTemplateTest, ReadValuesAreTyped) {
  auto data = BulkConfigData::fromJsonText(golden("loose_input.json"));
  EXPECT_EQ(data.security->httpPort, 80);
  ASSERT_TRUE(data.osd);
  EXPECT_EQ(data.osd->size(), 2u);
  // Member names such as "1" become integer keys, so entries are looked up by number and not by
  // text.
  EXPECT_EQ(data.osd->find(1)->position, "X");
  const auto& features = *data.new_video->managed_features;
  EXPECT_EQ(*features.find(1), (TextSet{"Brightness", "WDR"}));
  // The entry for 2 exists but has no value, which is not the same as a missing entry.
  EXPECT_EQ(*features.find(2), std::nullopt);
  const auto& input = data.event->alarm->alarmInputConfig.at(0);
  EXPECT_TRUE(input.enabled);
  EXPECT_EQ(input.action, "Fault action 1");
  EXPECT_EQ(data.event->alarm->alarmOutputConfig.at(0).duration, 2.0);
  // This map is not optional like "osd", so having no analytics shows as an empty map.
  EXPECT_TRUE(data.analytics.empty());
}

TEST(BulkTemplateTest, RefusalsNameWhatIsWrong) {
  // A hundred nested arrays, well past the limit of 64 levels. They are placed under a key no
  // record names, which shows that the limit holds for content that would be dropped.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  std::string wide = R"({"osd":{)";
  // Builds members "1" to "1001", one more than an object may have; the comma goes before each
  // member but the first.
  for (int i = 1; i <= 1001; ++i) wide += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  wide += "}}";
  const std::string alarm = R"({"event":{"alarm":{"alarmInputConfig":[],"alarmOutputConfig":[{"id":1}]}}})";
  // Each message gives the path to the value from the root, with array positions from zero: in
  // ["Video",3] the 3 is at /selected_menus/1. The integer cases lie just outside 64 bits:
  // 9223372036854775808 is one above the largest value, and -9.3e18 is below the smallest, about
  // -9.22e18. 1e999 does not fit a double, so it fails during parsing, before there is a path to
  // name.
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "bulk template: not JSON"},
      {"{\"template\":", "bulk template: not JSON"},
      {"[]", "bulk template: expected an object, found array"},
      {"null", "bulk template: expected an object, found null"},
      {R"({"template":1})", "bulk template /template: expected a string, found number"},
      {R"({"security":[]})", "bulk template /security: expected an object, found array"},
      {R"({"security":{"authenticate_video":"true"}})",
       "bulk template /security/authenticate_video: expected true or false, found string"},
      {R"({"selected_menus":["Video",3]})", "bulk template /selected_menus/1: expected a string, found number"},
      {R"({"osd":{"one":{}}})", "bulk template /osd/one: member name is not a decimal integer"},
      {R"({"osd":{" 1":{}}})", "bulk template /osd/ 1: member name is not a decimal integer"},
      {R"({"osd":{"1":null}})", "bulk template /osd/1: expected an object, found null"},
      {R"({"new_video":{"stream":{"1":null}}})", "bulk template /new_video/stream/1: expected an object, found null"},
      {R"({"security":{"httpPort":1e19}})", "bulk template /security/httpPort: number out of range for an integer"},
      {R"({"security":{"httpPort":9223372036854775808}})",
       "bulk template /security/httpPort: number out of range for an integer"},
      {R"({"security":{"httpPort":-9.3e18}})", "bulk template /security/httpPort: number out of range for an integer"},
      {R"({"new_video":{"picture_addition":{"1":{"brightness":1e999}}}})", "bulk template: number out of range"},
      {R"({"event":{"smtp":{}}})", "bulk template /event/smtp/Smtp.AuthEnabled: required, but missing"},
      {alarm, "bulk template /event/alarm/alarmOutputConfig/0/statusName: required, but missing"},
      {R"({"event":{"alarm":{"alarmInputConfig":[]}}})",
       "bulk template /event/alarm/alarmOutputConfig: required, but missing"},
      {R"({"event":{"event_action":[{"id":1}]}})", "bulk template /event/event_action/0/name: required, but missing"},
      {R"({"event":{"event_action":[null]}})", "bulk template /event/event_action/0: expected an object, found null"},
      {R"({"analytics":{"1":{"motion_detection":true,"tamper_detection":true,"face_detection":null}}})",
       "bulk template /analytics/1/face_detection: required, but null"},
      {R"({"analytics":{"1":{"motion_detection":true,"tamper_detection":true,"face_detection":true,)"
       R"("ai_Object_Detection":{"enable_ai":"true","minimum_confidence":1}}}})",
       "bulk template /analytics/1/ai_Object_Detection/enable_ai: expected true or false, found string"},
      {R"({"event":{"cifs":{"Cifs.Domain":"a/b~"}}})", "bulk template /event/cifs/Cifs.Enabled: required, but missing"},
      {R"({"x/y~":[)" + deep + "]}", "bulk template: nested deeper than 64 levels"},
      {wide, "bulk template: an object has more than 1000 members"},
  };
  for (const auto& c : cases) {
    try {
      // Only a BulkTemplateError counts as a refusal; an exception of another type escapes and
      // fails the test.
      BulkConfigData::fromJsonText(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const BulkTemplateError& e) {
      // Compares the beginning only, because a syntax error's message goes on with the place where
      // parsing stopped.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.text;
    }
  }
}

TEST(BulkTemplateTest, ARefusalNeverQuotesTheTemplatesText) {
  // Both texts break JSON at the password: the first has a raw control character inside the
  // string, the second lacks the quotes. A parser's own message may repeat the text it last read,
  // and here that would be the password.
  for (const char* text : {"{\"security\":{\"password\":\"hunter2\x01\"}}", "{\"security\":{\"password\":hunter2}}"}) {
    try {
      BulkConfigData::fromJsonText(text);
      ADD_FAILURE() << text;
    } catch (const BulkTemplateError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter"), std::string::npos) << e.what();
      // rfind() with position 0 tests for a prefix. The message gives line and column, enough to
      // find the error without showing the text.
      EXPECT_EQ(std::string(e.what()).rfind("bulk template: not JSON: parse error at line 1, column ", 0), 0u) << e.what();
    }
  }
}

TEST(BulkTemplateTest, KeysThatNoRecordNamesAreDropped) {
  // "ai_object_detection" differs from the known "ai_Object_Detection" by case alone. Names must
  // match exactly, so the block is dropped without an error and the sensor has no such settings.
  auto data = BulkConfigData::fromJsonText(
      R"({"analytics":{"2":{"motion_detection":true,"tamper_detection":false,"face_detection":false,)"
      R"("ai_object_detection":{"enable_ai":true,"minimum_confidence":5}}},"x":{"y":[[[]]]}})");
  const BulkAnalyticsConfig& sensor2 = *data.analytics.find(2);
  EXPECT_FALSE(sensor2.ai_Object_Detection);
  EXPECT_EQ(data.toJsonText().find("ai_object_detection"), std::string::npos);
  // Searched with its quotes, since a bare x could be part of another name.
  EXPECT_EQ(data.toJsonText().find("\"x\""), std::string::npos);
}

TEST(BulkTemplateTest, RealNumbersAreWrittenShortestWithAFractionOrAnExponent) {
  // Plain digits run up to 1e20 and the exponent starts at 1e21. The table also holds the smallest
  // and the largest double. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // becomes the even neighbour ending in 992 before it is written.
  const std::pair<double, const char*> cases[] = {
      {50, "50.0"},        {0.5, "0.5"},       {-12.25, "-12.25"}, {0, "0.0"},
      {-0.0, "-0.0"},      {0.1, "0.1"},       {1e5, "100000.0"},  {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},     {1.5e-8, "1.5e-8"}, {1.5e-7, "1.5e-7"},    {5e-324, "5e-324"},
      // Plain digits from 1e-6 on, the exponent below it, as the templates' original writer has it.
      {1e-6, "0.000001"},  {-2.5e-6, "-0.0000025"}, {9.99e-7, "9.99e-7"}, {1e-7, "1e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(realText(value), text);
    // The text must read back as the same double. Since -0.0 == 0.0, this check cannot see a lost
    // sign; the comparison of the text above does.
    EXPECT_EQ(parseJsonText(text).get<double>(), value) << text;
  }
}

}  // namespace
}  // namespace cvm
