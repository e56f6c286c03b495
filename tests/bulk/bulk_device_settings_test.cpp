// Whole runs of the security, clock, on-screen display, offline recording, corridor and port steps:
// golden replies and golden request logs at the fake camera.
#include <filesystem>

#include "bulk_step_support.hpp"

namespace cvm::test {
namespace {

std::string deviceGolden(const std::string& name) {
  return slurp(std::filesystem::path(CVM_SOURCE_DIR) / "tests/bulk/golden" / name);
}

class BulkDeviceSettingsTest : public BulkStepTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BulkDeviceSettingsTest, ReportAndRequestsMatchTheGoldenFiles) {
  const std::string name = std::string("device_settings_") + GetParam();
  storeRecord();
  EXPECT_EQ(run(deviceGolden(name + "_template.json")) + "\n", deviceGolden(name + "_report.json"));
  EXPECT_EQ(requests(), deviceGolden(name + "_requests.txt"));
}

INSTANTIATE_TEST_SUITE_P(Templates, BulkDeviceSettingsTest, ::testing::Values("single", "multi"));

// Without a stored record every step fails before anything is sent, and the group name is not stored.
using BulkDeviceSettingsWithoutRecord = BulkStepTest;

TEST_F(BulkDeviceSettingsWithoutRecord, FailsEveryStepThatRunsAndSendsNothing) {
  EXPECT_EQ(run(deviceGolden("device_settings_multi_template.json")) + "\n", deviceGolden("device_settings_no_record_report.json"));
  EXPECT_TRUE(camera.requests().empty());
}

}  // namespace
}  // namespace cvm::test
