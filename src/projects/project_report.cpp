/*
 * Answers a posted list of cameras with one PDF. The body is parsed into Devices, the readable
 * ones are queried together, their settings are gathered into one section per MAC, the snapshots
 * are fetched together in a second round, and the PDF is rendered through runBlocking. A camera
 * that fails in one of these rounds loses only its section or its picture. Other exceptions become
 * a 500 reply, except DecodeBusy, which passes on to the caller.
 */
#include "projects/project_report.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <algorithm>
#include <map>
#include <stdexcept>

#include "core/camera/common_utils.hpp"
#include "core/routes/json_events.hpp"
#include "projects/camera_pdf_report.hpp"

namespace cvm {
namespace {

constexpr const char* kFriendlyNameKey = "System.FriendlyName";
constexpr const char* kSnapshotUrl = "Snapshot.1.URL";

// The request's cameras, read element by element: only the members a Device reads are built, so a
// long list costs its Devices. Throws on text that is not a list of camera objects.
class DeviceListReader final : public JsonEvents {
 public:
  std::vector<Device> devices;

 private:
  // Depth counts the containers around the value: at 0 the scalar is the whole request, at 1 it
  // stands in the list where a camera object belongs. Deeper ones are members of a camera.
  void value(std::size_t depth, Json scalar) override {
    if (depth <= 1) throw std::invalid_argument(depth == 0 ? kNotAList : kNotAnObject);
    element_.value(std::move(scalar));
  }
  void open(std::size_t depth, bool object) override {
    if (depth == 0) {
      if (object) throw std::invalid_argument(kNotAList);
      // The outer list is not passed to element_, which therefore holds one camera at a time.
      return;
    }
    if (depth == 1 && !object) throw std::invalid_argument(kNotAnObject);
    element_.open(object);
  }
  void close(std::size_t depth) override {
    if (depth == 0) return;
    element_.close();
    // The close at depth 1 ends a camera: its object becomes a Device at once, and element_ starts
    // on the next one.
    if (depth == 1) devices.push_back(Device::fromJson(element_.take()));
  }
  void key(std::size_t depth, std::string& name) override {
    static constexpr std::string_view kRead[] = {"name", "productCode", "model", "hostName", "firmwareVersion",
                                                 "mac", "interfaceIP", "camera_status", "group", "cameraType"};
    // Only a camera's own members, at depth 2, are filtered; whatever is nested in a kept member
    // is kept whole. A member that Device::fromJson is to read must be listed in kRead, or it is
    // dropped here.
    if (depth == 2 && std::find(std::begin(kRead), std::end(kRead), name) == std::end(kRead)) return skipValue();
    element_.key(std::move(name));
  }

  static constexpr const char* kNotAList = "the request is not a list of cameras";
  static constexpr const char* kNotAnObject = "a camera of the request is not a JSON object";
  JsonValueBuilder element_;
};

std::vector<Device> devicesOf(std::string_view body) {
  DeviceListReader reader;
  reader.read(body);
  return std::move(reader.devices);
}

// Cameras in another state are not queried, but they stay in the device list that the PDF
// generator receives.
bool isReadable(const Device& d) { return d.camera_status == "Normal" || d.camera_status == "UnConfigured"; }

// Runs every task at once and waits for all of them. Entry i is the answer of tasks[i]; none when
// it gave none or failed.
template <class T>
Task<std::vector<std::optional<T>>> allAtOnce(std::vector<Task<std::optional<T>>> tasks) {
  using Run = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(), std::declval<Task<std::optional<T>>>(), asio::deferred));
  auto ex = co_await asio::this_coro::executor;
  std::vector<Run> runs;
  // A deferred spawn only packages the task; the tasks start when the group is awaited.
  for (auto& task : tasks) runs.push_back(asio::co_spawn(ex, std::move(task), asio::deferred));
  std::vector<std::optional<T>> out(runs.size());
  if (runs.empty()) co_return out;
  auto group = asio::experimental::make_parallel_group(std::move(runs));
  auto [order, failures, results] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Failures and results are indexed like `tasks`, whereas `order` tells who finished first. A
  // task that threw leaves its entry empty, so its exception ends here and the others keep their
  // answers.
  for (std::size_t i = 0; i < results.size(); ++i)
    if (!failures[i]) out[i] = std::move(results[i]);
  co_return out;
}

}  // namespace

Task<std::string> ProjectReport::projectStorageReportUrl(std::string mac, std::string address) {
  std::string base = co_await CommonUtils::getBaseUrl(std::move(mac), std::move(address));
  co_return base + "/element.cgi?action=read&group=*";
}

// Takes its strings by value because the coroutine may start after the caller's own variables are
// gone, as it does when allAtOnce runs it.
Task<std::optional<OrderedPairs>> ProjectReport::getCameraDetail(std::string url, std::string mac) {
  FetchResult result = co_await CommonUtils::callApiAndXmlResponse(std::move(url), std::move(mac));
  if (!result) co_return std::nullopt;
  // The size is taken before the next statement moves the body away.
  const std::size_t bytes = result.value().size();
  auto read = [body = std::move(result).value()] { return CommonUtils::parseXMLData(body); };
  OrderedPairs pairs = co_await decodeWhereItFits(bytes, std::move(read));
  co_return pairs;
}

Task<Reply> ProjectReport::getProjectStorageReport(std::string_view body) {
  std::string pdf, failure;
  try {
    std::vector<Device> devices = co_await decodeWhereItFits(body, devicesOf);
    // selected[k] is the position in `devices` of the camera behind reads[k]. If only the first
    // and third cameras are readable, it holds 0 and 2.
    std::vector<std::size_t> selected;
    std::vector<Task<std::optional<OrderedPairs>>> reads;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (!isReadable(devices[i])) continue;
      selected.push_back(i);
      // The base addresses are resolved one after another, and an exception here fails the whole
      // report; only the reads that follow run together.
      std::string url = co_await projectStorageReportUrl(devices[i].mac, devices[i].hostName);
      reads.push_back(getCameraDetail(std::move(url), devices[i].mac));
    }
    std::vector<std::optional<OrderedPairs>> readings = co_await allAtOnce(std::move(reads));

    // One section per camera, keyed by MAC: cameras that share a friendly name each keep theirs, and
    // a camera listed twice is shown once, as read last.
    std::map<std::string, ReportCamera> byMac;
    for (std::size_t k = 0; k < selected.size(); ++k) {
      // A reading without a friendly name is left out, like a camera that did not answer.
      if (!readings[k] || !CameraPdfReport::settingValue(*readings[k], kFriendlyNameKey)) continue;
      const Device& d = devices[selected[k]];
      byMac.insert_or_assign(d.mac, ReportCamera{d.mac, selected[k], std::move(*readings[k]), std::nullopt});
    }
    std::vector<ReportCamera> cameras;
    // The map yields the cameras in order of MAC, not in the order of the request.
    for (auto& [mac, camera] : byMac) cameras.push_back(std::move(camera));
    cameras = CameraPdfReport::normalizeProjectReportCollection(std::move(cameras));

    // The snapshots at once, each only from its own camera's address.
    std::vector<Task<std::optional<std::string>>> fetches;
    // These point into `cameras`, which must not grow, shrink or be reordered until the snapshots
    // are stored.
    std::vector<ReportCamera*> fetched;
    for (auto& camera : cameras) {
      const std::string* url = CameraPdfReport::settingValue(camera.settings, kSnapshotUrl);
      // Such a camera keeps its section and has no snapshot. It gets no entry in `fetched` either,
      // so the two lists stay in step.
      if (!url) continue;
      fetches.push_back(CameraPdfReport::fetchImageBytes(*url, devices[camera.requestIndex].hostName));
      fetched.push_back(&camera);
    }
    std::vector<std::optional<std::string>> snapshots = co_await allAtOnce(std::move(fetches));
    for (std::size_t k = 0; k < fetched.size(); ++k) fetched[k]->snapshot = std::move(snapshots[k]);
    // The closure owns both lists, so the rendering does not depend on this coroutine's variables.
    auto render = [cameras = std::move(cameras), devices = std::move(devices)] {
      return CameraPdfReport::generateCombinedPdfFromArray(cameras, devices);
    };
    pdf = co_await runBlocking(std::move(render));
  } catch (const DecodeBusy&) {
    // Keeps this one from becoming the 500 reply below.
    throw;
  } catch (const std::exception& e) {
    failure = failureText(e);
  }
  // An empty PDF counts as a failure even when nothing was thrown, and is then reported as
  // "Unknown error".
  if (!failure.empty() || pdf.empty())
    co_return Reply::text(500, "Failed to generate ZIP: " + (failure.empty() ? std::string("Unknown error") : failure));
  Reply reply = Reply::bytes(200, std::move(pdf), "application/pdf");
  // "inline" asks the browser to show the document rather than save it.
  reply.headers.set("Content-Disposition", "inline; filename=\"document.pdf\"");
  co_return reply;
}

void registerProjectReportRoutes(RouteTable& table) {
  // The list of a site's cameras: 10,000 of them take about 3 MiB.
  constexpr BodyRule kCameraList{std::size_t(16) << 20};
  // The body is passed on as a view, so the request must live until the awaited report is done.
  table.post("/api/getProjectStorageReport", [](const Request& r, std::span<const std::string>) -> Task<Reply> {
    co_return co_await ProjectReport::getProjectStorageReport(r.body);
  }, kCameraList);
}

}  // namespace cvm
