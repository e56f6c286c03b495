// An installer's day on a site of 200 cameras (150 kAPI, 50 ONVIF-only), the program driven through
// its route table with real requests as the browser sends them:
//   1. the multicast search, then the identification of every camera that answered, all at once;
//   2. the full multi-sensor template applied to every camera with /api/updateBulk, all at once;
//   3. one firmware image downloaded once and installed on every kAPI camera, all at once;
//   4. the project exported, imported into a second program with an empty home (this program run
//      again), and the PDF report of the cameras rendered;
// and then the fault run: phase 2 again with 20 of the kAPI cameras broken at the HTTP layer.
// Throughout, /api/getEulaStatus is dispatched on the program's loop every 50 ms from another thread;
// its latency shows every stall of the loop.
//
// The cameras run in a child process, in network namespaces of their own behind a bridge of the
// benchmark's own namespace (the program re-runs itself there; nothing leaves it), so the resident
// memory measured is the program's. Only the maker's download server, which serves the image once,
// runs in the program's process. The whole benchmark is pinned to CVM_BENCH_CPUS cores (default 6).
// CVM_FAULT_RUN_SECONDS (default 150) bounds the wait for the broken cameras' runs; CVM_BENCH_DEBUG
// lets the program's messages through.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "core/camera/camera_url.hpp"
#include "core/routes/route_table.hpp"
#include "core/routes/subsystems.hpp"
#include "core/server/core_routes.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "onvif/onvif_log.hpp"
#include "platform/process.hpp"
#include "projects/project_storage.hpp"
#include "support/bench_support.hpp"
#include "support/fake_discovery.hpp"
#include "support/fake_download_server.hpp"
#include "support/faulty_camera.hpp"
#include "support/fleet.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"
#include "support/bench_main.hpp"

namespace {

using namespace cvm;
using namespace cvm::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kKapi = 150, kOnvif = 50, kCameras = kKapi + kOnvif;
constexpr int kFaulty = 20;
constexpr std::size_t kImageBytes = std::size_t(8) << 20;
// Product group 3: the manifest offers 2.1.2, cameras run 1.0.0 and report 2.1.2 once it is installed.
const std::string kFirmwareBefore = "8.3.1.0.0", kNewFirmware = "7.2.1.2", kReportedAfterInstall = "8.3.2.1.2";
const std::string kPassword = "bench-password";

std::string address(int i) { return bench::fleetAddress(i); }
std::string mac(int i) { return bench::fleetMac(i); }
bool onvifOnly(int i) { return i >= kKapi; }
// The broken cameras of the fault run: every fifth kAPI camera from the third, the five faults in turn.
std::optional<bench::CameraFault> faultOf(int i) {
  if (onvifOnly(i) || i % 5 != 2 || i / 5 >= kFaulty) return std::nullopt;
  return bench::CameraFault((i / 5) % 5);
}
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the cameras' process ----------------------------------------------------------------------

bench::FleetPlan sitePlan() {
  bench::FleetPlan plan;
  plan.kapi = kKapi;
  plan.onvif = kOnvif;
  plan.firmwareBefore = kFirmwareBefore;
  plan.faultOf = faultOf;
  return plan;
}

void serveSite(bench::FleetShared& shared, int stop) { bench::serveFleet(shared, stop, sitePlan()); }

// ---- the program's side ------------------------------------------------------------------------

// The program's routes, and what it does when its web service first starts.
void startProgram(LoopThread& loopThread, RouteTable& table) {
  useSubsystems(programSubsystems());
  registerCoreRoutes(table);
  registerSubsystemRoutes(table);
  for (const auto& s : subsystems())
    if (s.onFirstServerStart) loopThread.onLoop(s.onFirstServerStart());
}

Request makeRequest(std::string method, std::string target, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.setTarget(std::move(target));
  r.body = std::move(body);
  return r;
}

// Requests dispatched on the loop all at once; waits for all of them, at most `limit`. A request
// still running then has status 0 and its time is the limit.
struct Outcome {
  bool done = false;
  Reply reply;
  double seconds = 0;
};
std::vector<Outcome> allAtOnce(const RouteTable& table, std::vector<Request> requests, std::chrono::seconds limit) {
  struct State {
    std::mutex mutex;
    std::vector<Outcome> out;
    int pending = 0;
    std::promise<void> done;
  };
  auto st = std::make_shared<State>();
  st->out.resize(requests.size());
  st->pending = int(requests.size());
  const auto start = Clock::now();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto task = [](const RouteTable& t, Request r) -> Task<Reply> { co_return co_await t.dispatch(r); };
    asio::co_spawn(cvm::loop(), task(table, std::move(requests[i])), [st, i, start](std::exception_ptr e, Reply reply) {
      std::lock_guard lock(st->mutex);
      st->out[i].done = true;
      st->out[i].reply = e ? Reply::text(599, "exception") : std::move(reply);
      st->out[i].seconds = seconds(Clock::now() - start);
      if (--st->pending == 0) st->done.set_value();
    });
  }
  if (requests.empty()) return {};
  st->done.get_future().wait_for(limit);
  std::lock_guard lock(st->mutex);
  std::vector<Outcome> out = st->out;
  for (auto& o : out)
    if (!o.done) o.seconds = double(limit.count());
  return out;
}

Reply call(const RouteTable& table, Request r) {
  auto out = allAtOnce(table, {std::move(r)}, 120s);
  return out[0].reply;
}

// /api/getEulaStatus every 50 ms, each a request on the program's loop.
class Poller {
 public:
  explicit Poller(const RouteTable& table) : table_(table) {
    thread_ = std::thread([this] { run(); });
  }
  ~Poller() { stopNow(); }
  void stopNow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t mark() {
    std::lock_guard lock(mutex_);
    return latencies_.size();
  }
  // p99 and the largest latency in ms, and the number of polls, from `from` on.
  std::tuple<double, double, std::size_t> since(std::size_t from) {
    std::vector<double> v;
    {
      std::lock_guard lock(mutex_);
      v.assign(latencies_.begin() + long(std::min(from, latencies_.size())), latencies_.end());
    }
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    const std::size_t at = std::min(v.size() - 1, std::size_t(double(v.size()) * 0.99));
    return {v[at], v.back(), v.size()};
  }

 private:
  void run() {
    auto next = Clock::now();
    while (!stop_) {
      const auto t0 = Clock::now();
      std::promise<void> done;
      asio::co_spawn(
          cvm::loop(),
          [](const RouteTable& t) -> Task<Reply> {
            const Request r = makeRequest("GET", "/api/getEulaStatus");
            co_return co_await t.dispatch(r);
          }(table_),
          [&done](std::exception_ptr, Reply) { done.set_value(); });
      done.get_future().wait();
      {
        std::lock_guard lock(mutex_);
        latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      next += 50ms;
      if (next < Clock::now()) next = Clock::now();
      std::this_thread::sleep_until(next);
    }
  }
  const RouteTable& table_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> latencies_;
};

// A reply with the camera's own address taken out, to compare the runs of different cameras.
std::string withoutAddress(const Reply& r, const std::string& ip) {
  std::string text = std::to_string(r.status) + " " + r.body;
  for (std::size_t at; (at = text.find(ip)) != std::string::npos;) text.replace(at, ip.size(), "<ip>");
  return text;
}

std::string mostCommon(const std::vector<std::string>& texts) {
  std::map<std::string, int> count;
  for (const auto& t : texts) ++count[t];
  return std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// What a bulk reply says, in a few words.
std::string bulkSummary(const std::string& text) {
  const auto space = text.find(' ');
  Json j = Json::parse(text.substr(space + 1), nullptr, false);
  if (!j.is_object()) return "HTTP " + text.substr(0, space) + " " + text.substr(space + 1, 60);
  return fmt::format("HTTP {}, status {}, {} failed settings", text.substr(0, space), j.value("status", false) ? "true" : "false",
                     j.contains("failed_operations") ? j["failed_operations"].size() : 0);
}

struct Figures {
  std::vector<std::pair<std::string, std::string>> lines;
  void add(std::string what, std::string value) { lines.emplace_back(std::move(what), std::move(value)); }
  void print() const {
    for (const auto& [w, v] : lines) std::printf("  %-58s %s\n", w.c_str(), v.c_str());
    std::fflush(stdout);
  }
};

int runInBed() {
  console::setQuiet(std::getenv("CVM_BENCH_DEBUG") == nullptr);
  onvif::FileSavingPrettyPrinter::setConsoleOutput(false);
  const auto bedStart = Clock::now();
  // The cameras first: the fork must come before any thread of this process.
  bench::ForkedChild<bench::FleetShared> fleet(serveSite);
  fleet.shared().expectImage(0, "", kReportedAfterInstall);
  while (fleet.shared().ready == 0) std::this_thread::sleep_for(20ms);
  if (fleet.shared().ready < 0) {
    std::printf("the cameras could not be set up: %s\n", fleet.shared().error);
    return 1;
  }
  std::printf("200 camera namespaces (150 kAPI, 50 ONVIF-only) made in %.1f s\n", seconds(Clock::now() - bedStart));

  TempHome home;
  const auto assets = home.path() / "assets";
  ::setenv("CVM_ASSETS_DIR", assets.c_str(), 1);
  LoopThread loopThread;
  RouteTable table;
  startProgram(loopThread, table);
  // Made before the program's loop has work: it writes the program's settings from this thread.
  auto server = std::make_unique<FakeDownloadServer>(home.path() / "maker", assets);
  std::set<int> failed;
  int targetsMissed = 0;
  Figures figures;
  auto requestsSoFar = [&fleet] {
    std::this_thread::sleep_for(120ms);  // the cameras count every 50 ms
    return fleet.shared().requests.load();
  };
  Poller poller(table);

  // ---- 1. search and identification ----
  std::size_t mark = poller.mark();
  long requests = requestsSoFar();
  auto t0 = Clock::now();
  const std::string login = "&username=admin&password=vorpy&is_back=0&selectedProtocol=HTTP&httpPort=80&httpsPort=443";
  Reply search = call(table, makeRequest("GET", "/api/getPrerequisiteDeviceDiscover?networkType=Network&iplist=192.0.2.1" + login));
  const double searchTime = seconds(Clock::now() - t0);
  Json candidates = Json::parse(search.body, nullptr, false);
  if (!candidates.is_array()) candidates = Json::array();
  std::map<std::string, int> indexOf;
  for (int i = 0; i < kCameras; ++i) indexOf[address(i)] = i;
  std::vector<Request> identifications;
  std::vector<int> identified;
  std::set<int> answered;
  for (const auto& c : candidates) {
    const auto it = indexOf.find(c.value("ipAddress", ""));
    if (it == indexOf.end() || !answered.insert(it->second).second) continue;
    std::string target = "/api/getIndividualDeviceDetails?interfaceName=cvmbr0";
    for (const auto& [k, v] : c.items()) target += "&" + k + "=" + kapi::encodeValue(v.is_string() ? v.get<std::string>() : std::string());
    identifications.push_back(makeRequest("GET", target));
    identified.push_back(it->second);
  }
  auto ids = allAtOnce(table, std::move(identifications), 120s);
  const double phase1 = seconds(Clock::now() - t0);
  Json devices = Json::array();  // the browser's list of cameras, for the report
  std::vector<std::string> macOf(kCameras);  // each camera's MAC as the identification gave it
  for (int i = 0; i < kCameras; ++i) macOf[std::size_t(i)] = mac(i);
  double slowestIdentification = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const int i = identified[k];
    Json camera = Json::parse(ids[k].reply.body, nullptr, false);
    slowestIdentification = std::max(slowestIdentification, ids[k].seconds);
    const bool ok = ids[k].reply.status == 200 && camera.is_object() && camera.value("camera_status", "") == "Normal" &&
                    camera.value("cameraType", "") == (onvifOnly(i) ? "onvif" : "kAPI");
    if (!ok) {
      failed.insert(i);
      if (failed.size() <= 3) std::printf("  identification of %s: %s\n", address(i).c_str(), ids[k].reply.body.substr(0, 200).c_str());
    }
    if (camera.is_object()) {
      devices.push_back(camera);
      macOf[std::size_t(i)] = camera.value("mac", mac(i));
    }
  }
  for (int i = 0; i < kCameras; ++i)
    if (!answered.contains(i)) failed.insert(i);
  double p99 = 0, worst = 0;
  std::size_t polls = 0;
  std::tie(p99, worst, polls) = poller.since(mark);
  figures.add("1. search (1 s listening) + identification of all at once", fmt::format("{:.2f} s (target 2.00 s)", phase1));
  figures.add("   of which the multicast search", fmt::format("{:.2f} s, {} of 200 answered", searchTime, answered.size()));
  figures.add("   slowest identification after the search", fmt::format("{:.2f} s", slowestIdentification));
  figures.add("   camera requests with a login", std::to_string(requestsSoFar() - requests));
  figures.add("   getEulaStatus p99 / worst", fmt::format("{:.1f} / {:.1f} ms ({} polls)", p99, worst, polls));
  targetsMissed += phase1 > 2.0;

  // ---- 2. the template on every camera ----
  const std::string templateQuery = bench::queryValue(bench::fullTemplate().dump());
  auto bulkRun = [&](std::chrono::seconds limit) {
    std::vector<Request> runs;
    for (int i = 0; i < kCameras; ++i)
      runs.push_back(makeRequest("GET", "/api/updateBulk?bulk_config=" + templateQuery + "&ipaddress=" + address(i) + "&mac=" + macOf[std::size_t(i)]));
    return allAtOnce(table, std::move(runs), limit);
  };
  mark = poller.mark();
  requests = requestsSoFar();
  t0 = Clock::now();
  const std::vector<Outcome> clean = bulkRun(120s);
  const double phase2 = seconds(Clock::now() - t0);
  std::vector<std::string> cleanText(kCameras);
  std::vector<std::string> kapiTexts, onvifTexts;
  for (int i = 0; i < kCameras; ++i) {
    cleanText[std::size_t(i)] = withoutAddress(clean[std::size_t(i)].reply, address(i));
    (onvifOnly(i) ? onvifTexts : kapiTexts).push_back(cleanText[std::size_t(i)]);
  }
  const std::string kapiUsual = mostCommon(kapiTexts), onvifUsual = mostCommon(onvifTexts);
  int phase2Failed = 0;
  for (int i = 0; i < kCameras; ++i)
    if (!clean[std::size_t(i)].done || cleanText[std::size_t(i)] != (onvifOnly(i) ? onvifUsual : kapiUsual)) {
      ++phase2Failed;
      failed.insert(i);
    }
  std::tie(p99, worst, polls) = poller.since(mark);
  const long bulkRequests = requestsSoFar() - requests;
  figures.add("2. /api/updateBulk, full template, 200 at once", fmt::format("{:.2f} s (target 20 s)", phase2));
  figures.add("   kAPI cameras' reply", bulkSummary(kapiUsual));
  figures.add("   ONVIF-only cameras' reply", bulkSummary(onvifUsual));
  figures.add("   cameras whose reply differs from the others of their kind", std::to_string(phase2Failed));
  figures.add("   camera requests with a login", fmt::format("{} ({:.0f} per kAPI camera)", bulkRequests, double(bulkRequests) / kKapi));
  figures.add("   getEulaStatus p99 / worst", fmt::format("{:.1f} / {:.1f} ms ({} polls)", p99, worst, polls));
  targetsMissed += phase2 > 20.0;

  // ---- 3. one image, every kAPI camera ----
  setSleepFunction([](std::chrono::milliseconds) -> Task<void> { co_return; });  // the cameras' reboot wait
  bench::publishImage(*server, "3", "/images/fw.tar", kImageBytes, kNewFirmware);
  mark = poller.mark();
  requests = requestsSoFar();
  t0 = Clock::now();
  // The installer checks for new firmware once, then installs it on every camera.
  Reply check = call(table, makeRequest("GET", "/api/getFirmwareDetail?ipaddress=" + address(0) + "&mac=" + macOf[0] + "&checkUpdate=yes"));
  if (check.status != 200 || check.body.find("\"canUpdate\":true") == std::string::npos)
    std::printf("  the firmware check: %u %s\n", check.status, check.body.substr(0, 300).c_str());
  std::vector<Request> installs;
  for (int i = 0; i < kKapi; ++i)
    installs.push_back(makeRequest("GET", "/api/downloadAndInstall?ipaddress=" + address(i) + "&mac=" + macOf[std::size_t(i)] + "&pgc=3"));
  auto installed = allAtOnce(table, std::move(installs), 120s);
  const double phase3 = seconds(Clock::now() - t0);
  int phase3Failed = 0;
  for (int i = 0; i < kKapi; ++i) {
    const Reply& r = installed[std::size_t(i)].reply;
    if (r.status != 200 || r.body.find("\"status\":true") == std::string::npos) {
      if (++phase3Failed <= 3) std::printf("  installation on %s: %u %s\n", address(i).c_str(), r.status, r.body.substr(0, 200).c_str());
      failed.insert(i);
    }
  }
  std::size_t fetches = 0;
  for (const auto& path : server->requested()) fetches += path == "/images/fw.tar";
  std::tie(p99, worst, polls) = poller.since(mark);
  figures.add("3. download once, install on 150 kAPI cameras at once", fmt::format("{:.2f} s (target 30 s), {} MiB image", phase3, kImageBytes >> 20));
  figures.add("   image fetches / failed installations", fmt::format("{} / {}", fetches, phase3Failed));
  figures.add("   camera requests with a login", std::to_string(requestsSoFar() - requests));
  figures.add("   getEulaStatus p99 / worst", fmt::format("{:.1f} / {:.1f} ms ({} polls)", p99, worst, polls));
  targetsMissed += phase3 > 30.0;
  setSleepFunction({});

  // ---- 4. export, import into a second program, report ----
  mark = poller.mark();
  t0 = Clock::now();
  Json records = Json::parse(call(table, makeRequest("GET", "/api/deviceData")).body, nullptr, false);
  Json templates = Json::parse(call(table, makeRequest("GET", "/api/bulkTemplateData")).body, nullptr, false);
  Json data{{"deviceDetails", Json::array()}, {"bulkTemplate", Json::array()}, {"userManagement", Json::array()},
            {"securityProfiles", Json::array()}};
  if (records.is_array())
    for (const auto& r : records) data["deviceDetails"].push_back(encodeProjectEntry(r));
  if (templates.is_array())
    for (const auto& t : templates) data["bulkTemplate"].push_back(encodeProjectEntry(t));
  Reply exported = call(table, makeRequest("POST", "/api/exportEncryptUrl",
                                           Json{{"fileName", "site"}, {"password", kPassword}, {"data", data}}.dump()));
  const double exportTime = seconds(Clock::now() - t0);
  const auto archive = home.path() / "site.zip";
  std::ofstream(archive, std::ios::binary) << exported.body;
  auto t1 = Clock::now();
  ProcessResult second = runProcess({std::filesystem::read_symlink("/proc/self/exe").string(), "--import", archive.string()});
  const double importTime = seconds(Clock::now() - t1);
  t1 = Clock::now();
  Reply report = call(table, makeRequest("POST", "/api/getProjectStorageReport", devices.dump()));
  const double reportTime = seconds(Clock::now() - t1);
  const double phase4 = seconds(Clock::now() - t0);
  std::tie(p99, worst, polls) = poller.since(mark);
  const bool phase4Ok = exported.status == 200 && second.ok() && second.out.starts_with(fmt::format("imported {} ", records.is_array() ? records.size() : 0)) &&
                        report.status == 200 && report.body.starts_with("%PDF");
  figures.add("4. export + import in a second program + PDF report", fmt::format("{:.2f} s (target 3 s)", phase4));
  figures.add("   export / import (process start included) / report",
              fmt::format("{:.2f} / {:.2f} / {:.2f} s", exportTime, importTime, reportTime));
  figures.add("   project file / second program / PDF",
              fmt::format("{} KiB, {} records / \"{}\" / {} KiB", exported.body.size() >> 10,
                          records.is_array() ? records.size() : 0, second.out.substr(0, second.out.find('\n')),
                          report.body.size() >> 10));
  figures.add("   getEulaStatus p99 / worst", fmt::format("{:.1f} / {:.1f} ms ({} polls)", p99, worst, polls));
  targetsMissed += phase4 > 3.0 || !phase4Ok;
  if (!phase4Ok) std::printf("  phase 4 failed: export %u, import %s %s, report %u %s\n", exported.status, second.out.c_str(),
                             second.err.substr(0, 300).c_str(), report.status, report.body.substr(0, 200).c_str());

  std::tie(p99, worst, polls) = poller.since(0);
  const double peak = bench::memoryMiB("VmHWM");
  figures.add("whole day: getEulaStatus p99 / worst", fmt::format("{:.1f} / {:.1f} ms ({} polls; target p99 50 ms)", p99, worst, polls));
  figures.add("whole day: program's peak resident memory (VmHWM)", fmt::format("{:.0f} MiB (target 256 MB = 244 MiB)", peak));
  figures.add("whole day: cameras that failed any phase", fmt::format("{} of 200", failed.size()));
  targetsMissed += p99 > 50 || peak > 244.1 || !failed.empty();
  std::printf("installer's day, 200 cameras:\n");
  figures.print();
  figures.lines.clear();

  // ---- the fault run: phase 2 again with 20 broken cameras ----
  const std::chrono::seconds faultLimit(std::atoi(std::getenv("CVM_FAULT_RUN_SECONDS") ? std::getenv("CVM_FAULT_RUN_SECONDS") : "150"));
  fleet.shared().breakCameras = 1;
  while (!fleet.shared().broken) std::this_thread::sleep_for(20ms);
  bench::resetPeakMemory();
  mark = poller.mark();
  t0 = Clock::now();
  const std::vector<Outcome> faulty = bulkRun(faultLimit);
  const double faultRun = seconds(Clock::now() - t0);
  int changed = 0, unfinished = 0;
  double slowestHealthy = 0;
  std::map<int, std::vector<std::string>> byFault;  // what each broken camera's run ended with
  for (int i = 0; i < kCameras; ++i) {
    const Outcome& o = faulty[std::size_t(i)];
    if (auto fault = faultOf(i)) {
      std::string end = !o.done ? fmt::format("still running at {:.0f} s", o.seconds)
                                            : fmt::format("{} after {:.1f} s", bulkSummary(withoutAddress(o.reply, address(i))), o.seconds);
      byFault[int(*fault)].push_back(end);
      continue;
    }
    slowestHealthy = std::max(slowestHealthy, o.seconds);
    if (!o.done) {
      ++unfinished;
    } else if (withoutAddress(o.reply, address(i)) != cleanText[std::size_t(i)]) {
      if (++changed <= 3) std::printf("  %s changed: %s\n", address(i).c_str(), o.reply.body.substr(0, 300).c_str());
    }
  }
  std::tie(p99, worst, polls) = poller.since(mark);
  const double faultPeak = bench::memoryMiB("VmHWM");
  figures.add("fault run: phase 2 with 20 broken kAPI cameras", fmt::format("{:.2f} s (waited at most {} s)", faultRun, faultLimit.count()));
  figures.add("   healthy cameras: reports changed / unfinished / slowest",
              fmt::format("{} / {} of 180 / {:.2f} s", changed, unfinished, slowestHealthy));
  for (const auto& [fault, ends] : byFault)
    for (std::size_t k = 0; k < ends.size(); ++k)
      figures.add(k == 0 ? fmt::format("   {}", bench::faultName(bench::CameraFault(fault))) : "", ends[k]);
  figures.add("   getEulaStatus p99 / worst", fmt::format("{:.1f} / {:.1f} ms ({} polls)", p99, worst, polls));
  figures.add("   program's peak resident memory during the run", fmt::format("{:.0f} MiB", faultPeak));
  targetsMissed += changed > 0 || unfinished > 0 || p99 > 50 || faultPeak > 244.1;
  std::printf("fault run:\n");
  figures.print();
  std::printf("targets missed: %d\n", targetsMissed);
  std::fflush(stdout);

  // Runs against broken cameras may still be waiting: leave without waiting for them.
  poller.stopNow();
  std::error_code ignored;
  std::filesystem::remove_all(home.path(), ignored);
  ::_exit(targetsMissed == 0 ? 0 : 1);
}

// The second program: an empty home, the project file imported as the browser imports it.
int importInto(const std::string& archivePath) {
  console::setQuiet(true);
  TempHome home;
  LoopThread loopThread;
  RouteTable table;
  startProgram(loopThread, table);
  std::ifstream in(archivePath, std::ios::binary);
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Request opened = makeRequest("POST", "/api/importFile", std::move(archive));
  opened.headers.set("password", kPassword);
  Reply text = call(table, std::move(opened));
  if (text.status != 200) {
    std::printf("import failed: %u %s\n", text.status, text.body.substr(0, 300).c_str());
    return 1;
  }
  Reply kept = call(table, makeRequest("POST", "/api/getImportedData", text.body));
  Json j = Json::parse(kept.body, nullptr, false);
  const std::size_t cameras = j.is_object() && j.contains("deviceDetails") ? j["deviceDetails"].size() : 0;
  std::printf("imported %zu cameras (%u)\n", cameras, kept.status);
  return kept.status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--import") return bench::endingTheLoop(importInto(argv[2]));
  if (cvm::test::NamespaceBed::inside()) return bench::endingTheLoop(runInBed());
  const char* cpus = std::getenv("CVM_BENCH_CPUS");
  std::printf("pinned to %s\n", bench::pinToLastProcessors(cpus ? std::max(1, std::atoi(cpus)) : 6).c_str());
  return bench::rerunInOwnNamespace(std::chrono::minutes(10));
}
