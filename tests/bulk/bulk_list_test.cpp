// The names, labels and key tags of the bulk result keys.
#include <gtest/gtest.h>

#include <set>

#include "bulk/bulk_list.hpp"

namespace cvm {
namespace {

TEST(BulkListTest, KeyTagsReplaceEachBlank) {
  using B = BulkList;
  // Member name and tag are both pinned because neither follows from the other:
  // networkTrickleEnabled has the tag Network_Trick_Enabled, and cameraName, without a sensor
  // prefix, belongs to Sensor-1. One blank gives one underscore, so the double one in
  // DateFormat__setup must stay. recordRecordSettingPreEvent is sensor 1's event recording key,
  // while recordPreEvent is the offline recording one.
  const std::tuple<BulkList, const char*, const char*> cases[] = {
      {B::dateFormat, "dateFormat", "DateFormat__setup"},
      {B::cameraName, "cameraName", "Sensor-1_cameraName"},
      {B::networkTrickleEnabled, "networkTrickleEnabled", "Network_Trick_Enabled"},
      {B::s2textSize, "s2textSize", "Sensor-2_Text_Size"},
      {B::s16codec, "s16codec", "Sensor-16_Codec"},
      {B::s3corridorMode, "s3corridorMode", "Sensor-3_Corridor_Mode"},
      {B::recordRecordSettingPreEvent, "recordRecordSettingPreEvent", "Sensor-1_Record_Pre_Event"},
      {B::recordPreEvent, "recordPreEvent", "Pre_Event"},
      {B::s4stream2AiPrivacyMaskStrength, "s4stream2AiPrivacyMaskStrength", "Sensor-4_Stream-2_AI_Privacy_Strength"},
      {B::eventCifs5, "eventCifs5", "Event_Action_cifs-5"},
      {B::alarmOutputDuration1, "alarmOutputDuration1", "alarm_output_duration-1"},
  };
  for (const auto& [key, name, tag] : cases) {
    EXPECT_EQ(memberName(key), name);
    EXPECT_EQ(keyTag(key), tag) << name;
  }
  EXPECT_EQ(toString(B::timeZone), "BulkList.timeZone");
  EXPECT_EQ(label(B::timeZone), "TimeZone setup");
}

TEST(BulkListTest, EveryMemberHasItsOwnNameAndKeyTag) {
  // 386 members of fixed name and label, and 15 more for the settings that the fixed ones leave out.
  EXPECT_EQ(kBulkListSize, 401u);
  std::set<std::string> names, tags;
  // The cast relies on the members being numbered from 0 without gaps.
  for (std::size_t i = 0; i < kBulkListSize; ++i) {
    auto key = static_cast<BulkList>(i);
    // insert() reports false for a duplicate. Names appear in failed_operations and tags are
    // object keys in the report, so two members sharing one could not be told apart there.
    EXPECT_TRUE(names.insert(std::string(memberName(key))).second) << memberName(key);
    EXPECT_TRUE(tags.insert(keyTag(key)).second) << label(key);
  }
  for (const char* added : {"FTP_Server", "FTP_Server_Port", "Sensor-1_Record_Post_Event", "Sensor-2_cameraName",
                            "Sensor-3_Manual_red_balance", "Sensor-4_White_Balance", "Sensor-4_Record_Snapshot_Enabled",
                            "alarm_output_duration-2", "alarm_output_type-1", "alarm_output_type-2"}) {
    EXPECT_TRUE(tags.count(added)) << added;
  }
  EXPECT_FALSE(tags.count("Sensor-2_IR_illuminator"));
}

// Sensors count from 1, and both 0 and 5 must throw instead of yielding some other sensor's keys.
TEST(BulkListTest, RecordSettingKeysBySensor) {
  using B = BulkList;
  auto one = getBulkListKeysForSensor(1);
  EXPECT_EQ(one.enabled, B::recordEventEnabled);
  EXPECT_EQ(one.source, B::recordSource);
  EXPECT_EQ(one.pre, B::recordRecordSettingPreEvent);
  // Sensor 1's post-event key must be neither the unprefixed recordPostEvent nor its own pre-event
  // key; a mix-up would report the result under the wrong setting.
  EXPECT_NE(one.post, B::recordPostEvent);
  EXPECT_NE(one.post, B::recordRecordSettingPreEvent);
  auto three = getBulkListKeysForSensor(3);
  EXPECT_EQ(three.pre, B::s3recordPreEvent);
  EXPECT_EQ(three.post, B::s3recordPostEvent);
  EXPECT_THROW(getBulkListKeysForSensor(5), std::out_of_range);
  EXPECT_THROW(getBulkListKeysForSensor(0), std::out_of_range);
}

}  // namespace
}  // namespace cvm
