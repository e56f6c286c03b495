// The "Offline Recording" menu (monitored address, pre- and post-event times, section
// "offlineRecording") and the corridor mode of sensors 1 to 4, which runs whatever the selected menus.
#include <array>
#include <string>

#include "bulk/bulk_run.hpp"
#include "bulk/bulk_step_call.hpp"
#include "events/edge_recording.hpp"
#include "video/video_configuration.hpp"

namespace cvm::bulk_steps {
namespace {

// Pre- and post-event times without an image source: the camera's settings without a sensor prefix.
template <auto Update>
Task<bool> eventTime(const BulkRun& run, std::string value) {
  auto send = [value = std::move(value)](CameraTarget camera) { return Update(std::move(camera), value, ""); };
  Task<bool> step = cameraStep(run, std::move(send));
  co_return co_await std::move(step);
}

Task<bool> updateMonitoredIPAddress(const BulkRun& run, std::string address) {
  auto send = [address = std::move(address)](CameraTarget camera) {
    return EdgeRecording::updateMonitoredIPAddress(std::move(camera), address);
  };
  Task<bool> step = cameraStep(run, std::move(send));
  co_return co_await std::move(step);
}

// The operation takes only its twelve rotation words; anything else is refused unsent (false).
Task<bool> updateCorridorMode(const BulkRun& run, std::string mode, std::string sensor) {
  auto send = [mode = std::move(mode), sensor = std::move(sensor)](CameraTarget camera) {
    return VideoConfiguration::updateCorridorMode(std::move(camera), mode, sensor);
  };
  Task<bool> step = cameraStep(run, std::move(send));
  co_return co_await std::move(step);
}

constexpr std::array<BulkList, 4> kCorridorKeys{BulkList::corridorMode, BulkList::s2corridorMode,
                                                BulkList::s3corridorMode, BulkList::s4corridorMode};

Json& pictureBasic(BulkRun& run) { return BulkRun::within(run.section("video"), "pictureBasic"); }

}  // namespace

Task<void> offlineRecordingMenu(BulkRun& run) {
  const OfflineRecording& o = *run.data().offline_recording;
  run.section("offlineRecording");
  if (o.record_ip_address) {
    const bool ok = co_await updateMonitoredIPAddress(run, *o.record_ip_address);
    storeAndReport(run, BulkList::recordIpAddress, ok, run.section("offlineRecording"), "recordIPAddress",
                   *o.record_ip_address);
  }
  if (o.pre_event) {
    const bool ok = co_await eventTime<&EdgeRecording::upDatePreEvent>(run, *o.pre_event);
    storeAndReport(run, BulkList::recordPreEvent, ok, run.section("offlineRecording"), "preEvent", *o.pre_event);
  }
  if (o.post_event) {
    const bool ok = co_await eventTime<&EdgeRecording::upDatePostEvent>(run, *o.post_event);
    storeAndReport(run, BulkList::recordPostEvent, ok, run.section("offlineRecording"), "postEvent", *o.post_event);
  }
}

Task<void> corridorSteps(BulkRun& run) {
  const BulkVideoConfig& video = *run.data().new_video;
  const TextSet& features = **video.managed_features->find(0);
  pictureBasic(run);
  if (!features.contains("Corridor Mode")) co_return;
  for (int n = 1; n <= 4; ++n) {
    const BulkPictureBasic* basic = video.picture_basic->find(n);
    // An empty mode is no step: nothing is sent, stored or reported.
    if (!basic || !basic->corridor_mode || basic->corridor_mode->empty()) continue;
    const std::string sensor = std::to_string(n);
    const bool ok = co_await updateCorridorMode(run, *basic->corridor_mode, sensor);
    storeAndReport(run, kCorridorKeys[n - 1], ok, BulkRun::within(pictureBasic(run), "sensor-" + sensor),
                   "corridorMode", *basic->corridor_mode);
  }
}

}  // namespace cvm::bulk_steps
