// A normal stop (SIGINT, SIGTERM) cancels the firmware schedules' start-up job and the schedules it
// armed again; what the cancellation ends is no failure and is not reported as one.
#include "maintenance/firmware_fixture.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStopMac = "02:00:00:00:78:01";

class FirmwareScheduleStop : public FirmwareCameraTest {
 protected:
  FirmwareScheduleStop() : FirmwareCameraTest(kStopMac) {
    record(kStopMac)->firmwareType = "scheduled";
    record(kStopMac)->scheduledUpdateDateTime = "2031-05-04/11:00";
  }
  ~FirmwareScheduleStop() override {
    loop.onLoop([]() -> Task<void> {
      FirmwareUpgrade::stopAllScheduledUpdates();
      co_return;
    }());
    setSleepFunction({});
  }

  // Starts the job as the program does, lets `settle` pass, then stops as the program does; returns
  // what the console printed meanwhile.
  std::string startThenStop(const std::function<void()>& settle) {
    console::setQuiet(false);
    testing::internal::CaptureStderr();
    loop.onLoop([]() -> Task<void> {
      spawnDetached(FirmwareUpgrade::startScheduledFirmwareUpdate(), "firmware schedules");
      co_return;
    }());
    settle();
    loop.onLoop(cancelDetached(3s));
    const std::string printed = testing::internal::GetCapturedStderr();
    console::setQuiet(true);
    return printed;
  }
  bool armed() {
    return loop.onLoop([]() -> Task<bool> { co_return FirmwareUpgrade::hasScheduledUpdate(kStopMac); }());
  }
};

TEST_F(FirmwareScheduleStop, AStopDuringTheStartUpDelayIsQuiet) {
  const std::string printed = startThenStop([] {});  // the job waits its 10 s before it reads anything
  EXPECT_EQ(printed.find("[error]"), std::string::npos) << printed;
}

TEST_F(FirmwareScheduleStop, AStopWhileAScheduleWaitsIsQuietAndKeepsIt) {
  setSleepFunction([](std::chrono::milliseconds) -> Task<void> { co_return; });
  const std::string printed = startThenStop([this] {
    for (int i = 0; i < 4000 && !armed(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(armed());
  });
  EXPECT_EQ(printed.find("[error]"), std::string::npos) << printed;
  EXPECT_EQ(record(kStopMac)->scheduledUpdateDateTime, "2031-05-04/11:00");  // armed again at the next start
}

}  // namespace
}  // namespace cvm::test
