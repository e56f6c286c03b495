// A full multi-sensor template applied to 100 cameras at once, one /api/updateBulk per camera as the
// browser sends them: the wall time of a round (all 100 runs) and the program's resident memory after
// 1, 10 and 100 rounds. The fake cameras (Digest login, plain HTTP on port 80 of a loopback address
// each) run in a child process, so the program's loop does only the program's work and the resident
// memory is the program's alone. The menus that a run applies are those built into this program; the
// camera requests per run (with a login, the 401 challenge before each not counted) are counted.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "bulk/bulk_routes.hpp"
#include "core/camera/camera_records.hpp"
#include "core/routes/route_table.hpp"
#include "core/settings/preference_helper.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"

namespace {

using namespace cvm;
using namespace cvm::test;

constexpr int kCameras = 100;
constexpr int kCameraThreads = 4;

// Every menu, every feature, four sensors, sixteen streams.
Json fullTemplate() {
  Json osd = Json::object(), basic = Json::object(), addition = Json::object(), analytics = Json::object(),
       snapshot = Json::object(), record = Json::object(), streams = Json::object();
  for (int n = 1; n <= 4; ++n) {
    const std::string s = std::to_string(n);
    osd[s] = {{"textSize", {{"width", "2"}, {"height", "2"}, {"label", "Large"}}}, {"dateTimeEnable", "1"},
              {"displayFormat", "YYYY-MM-DD"}, {"position", "10,10"}, {"cameraName", true}};
    basic[s] = {{"corridor_mode", "90DEG"}, {"exposure_profile", "Motion"}, {"exposure_method", "Auto"},
                {"min_exposure", "1/10000"}, {"max_exposure", "1/30"}, {"exposure_offset", "0"},
                {"max_gain", "36"}, {"exposure", "1/60"}, {"manual_gain", "12"}, {"frequency", "50"},
                {"flickerMode", "Off"}};
    addition[s] = {{"brightness", 50.0}, {"contrast", 50.0}, {"saturation", 50.0}, {"sharpness", 50.0},
                   {"ir_iluminator", true}, {"wdr_level", "High"}, {"day_night_mode", "Auto"},
                   {"day_night_sensitivity", "Medium"}, {"night_day_sensitivity", "Medium"},
                   {"white_balance", "Manual"}, {"red", "120"}, {"blue", "98"}, {"defog", "Off"}};
    analytics[s] = {{"motion_detection", true},
                    {"tamper_detection", true},
                    {"face_detection", false},
                    {"ai_Object_Detection", {{"enable_ai", true}, {"minimum_confidence", 0.6}}},
                    {"ai_privacy_mask",
                     {{"stream_redaction", {{"redaction_class", "Person"}, {"minimum_confidence", 0.5}}},
                      {"stream1_ai_privacy_mask", {{"enable", true}, {"strength", "Strong"}}},
                      {"stream2_ai_privacy_mask", {{"enable", false}, {"strength", "Light"}}}}}};
    snapshot[s] = {{"snapshot.enable", "1"}, {"record_source", "Stream " + std::to_string(4 * n - 3)}};
    record[s] = {{"enable_event_record", true}, {"record_source", std::to_string(4 * n - 3)}, {"pre_event", "5"},
                 {"post_event", "10"}};
  }
  for (int n = 1; n <= 16; ++n)
    streams[std::to_string(n)] = {{"stream_number", std::to_string(n)}, {"codec", "H264"},
                                  {"resolution", "(1920x1080) 1080p 16:9"}, {"frame_rate", "30"},
                                  {"quality", "80"}, {"rate_control", "CVBR"}, {"max_bit_rate", 8000.0},
                                  {"bitRate", 4000.0}, {"max_gop", 60.0}, {"gop_length", 30.0}};
  Json actions = Json::array();
  for (int n = 1; n <= 5; ++n)
    actions.push_back({{"id", n}, {"name", fmt::format("Action {}", n)}, {"output", true}, {"recordEnabled", true},
                       {"snapshotEnabled", true}, {"emailEnabled", true}, {"ftpEnabled", true},
                       {"cifsEnabled", true}});
  Json inputs = Json::array(), outputs = Json::array();
  for (int n = 1; n <= 2; ++n) {
    inputs.push_back({{"id", n}, {"name", fmt::format("Input {}", n)}});
    outputs.push_back({{"id", n}, {"statusName", "Off"}, {"outputType", "Momentary"}, {"duration", 1.5}});
  }
  return {
      {"template", "Benchmark"},
      {"group", "Site"},
      {"sensor", "Multi Sensor Camera"},
      {"security",
       {{"authentication", "Digest"},
        {"authenticate_video", true},
        {"httpMethod", "HTTP"},
        {"httpPort", 80},
        {"httpsPort", 443},
        {"managed_feature", {"Authentication", "Authenticate Video", "HTTP Method", "HTTP Port"}}}},
      {"date_time",
       {{"date", "15-08-2024"}, {"time", "09:30"}, {"time_format", "24"}, {"date_format", "DD/MM/YYYY"},
        {"time_zone", "UTC"}, {"set_time", "Manual"}, {"ntp_server", "pool.example"}}},
      {"osd", osd},
      {"date_osd_managed_feature",
       {"Time Format", "Date Display Format", "Time Zone", "Set Time", "Text Size", "Date Time", "Camera Name"}},
      {"new_video",
       {{"picture_basic", basic},
        {"picture_addition", addition},
        {"stream", streams},
        {"managed_features",
         {{"0",
           {"Exposure Profile", "Exposure Method", "Min Exposure (Sec)", "Max Exposure (Sec)", "Exposure Offset",
            "Manual Gain (db)", "Exposure (sec)", "Frequency", "Flickerless Mode", "Corridor Mode"}},
          {"1",
           {"Brightness", "Contrast", "Saturation", "Sharpness", "WDR", "Defog", "White Balance", "IR Illuminator",
            "Day/Night Mode"}},
          {"2",
           {"Codec", "Resolution", "Frame Rate", "Quality", "Rate Control", "Max Bit Rate", "Bitrate", "Max GOP",
            "GOP Length"}}}}}},
      {"event",
       {{"smtp",
         {{"Smtp.AuthEnabled", "1"}, {"Smtp.Enabled", "1"}, {"Smtp.Password", "mail-pw"},
          {"Smtp.Recipient", "ops@example.org"}, {"Smtp.Sender", "cam@example.org"},
          {"Smtp.Server", "mail.example.org"}, {"Smtp.ServerPort", "587"}, {"Smtp.UserName", "cam"}}},
        {"ftp",
         {{"Ftp.Enabled", "1"}, {"Ftp.Password", "ftp-pw"}, {"Ftp.SecureEnabled", "1"},
          {"Ftp.Server", "ftp.example.org"}, {"Ftp.ServerPort", "21"}, {"Ftp.UploadPath", "/cams"},
          {"Ftp.UserName", "cam"}, {"Network.Trickle.Cap", "1000"}, {"Network.Trickle.Enabled", "1"}}},
        {"cifs",
         {{"Cifs.Domain", "SITE"}, {"Cifs.Enabled", "1"}, {"Cifs.NetworkPath", "//nas/cams"},
          {"Cifs.Password", "share-pw"}, {"Cifs.UserName", "cam"}}},
        {"snapshot", snapshot},
        {"record_settings", record},
        {"event_action", actions},
        {"alarm", {{"alarmInputConfig", inputs}, {"alarmOutputConfig", outputs}}},
        {"managed_features", {"SMTP", "FTP", "CIFS", "Snapshot", "Record Settings", "Event Actions", "Alarm"}}}},
      {"analytics", analytics},
      {"analytics_managed_feature",
       {"Motion Detection", "Tamper Detection", "Face Detection", "AI Object Detection", "Stream Redaction",
        "Stream1 AI Privacy Mask", "Stream2 AI Privacy Mask"}},
      {"selected_menus", {"Security", "Date, Time & Location", "Video", "Events", "Analytics", "Offline Recording"}},
      {"offline_recording", {{"record_ip_address", "10.0.0.9"}, {"pre_event", "5"}, {"post_event", "10"}}},
  };
}

// Kilobytes of resident memory of this process.
long residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// One io_context per thread: each fake camera is served by one thread only.
struct CameraThreads {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;

  CameraThreads() {
    for (int i = 0; i < kCameraThreads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>());
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
  }
  void start() {
    for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  ~CameraThreads() {
    for (auto& g : guards) g.reset();
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) t.join();
  }
};

// What the camera process tells the benchmark, in memory shared across the fork.
struct CameraCounters {
  std::atomic<int> ready{0};
  std::atomic<long> requests{0};  // requests with a login, counted every 50 ms
};

// The fake cameras, in a process of their own so that their memory (their request records, their
// Digest nonces) is not the program's. Serves until `stop` reads end of file.
[[noreturn]] void serveCameras(const std::vector<std::string>& addresses, int stop, CameraCounters* counters) {
  {
    CameraThreads threads;
    std::vector<std::unique_ptr<FakeCamera>> cameras;
    FakeCameraOptions options;
    options.auth = FakeAuth::digest;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      cameras.push_back(std::make_unique<FakeCamera>(options, threads.contexts[i % kCameraThreads]->get_executor()));
      cameras.back()->listenHttp(addresses[i], 80);  // before its thread runs
    }
    threads.start();
    counters->ready = 1;
    for (;;) {
      pollfd p{stop, POLLIN, 0};
      const int polled = ::poll(&p, 1, 50);
      for (auto& camera : cameras) {
        long n = 0;
        for (const auto& r : camera->requests()) n += r.headers.has("Authorization") ? 1 : 0;
        camera->clearRequests();
        counters->requests += n;
      }
      if (polled != 0) break;
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      std::promise<void> done;
      asio::co_spawn(*threads.contexts[i % kCameraThreads], cameras[i]->stop(),
                     [&done](std::exception_ptr) { done.set_value(); });
      done.get_future().wait();
    }
  }
  ::_exit(0);
}

struct Site {
  std::vector<std::string> addresses, macs;
  CameraCounters* counters = nullptr;
  int stop = -1;
  pid_t cameraProcess = -1;
  // The program's side, made after the fork: the child has no loop thread.
  std::unique_ptr<TempHome> home;
  std::unique_ptr<LoopThread> loop;
  RouteTable table;
  std::string templateQuery;

  Site() {
    console::setQuiet(true);
    for (int i = 0; i < kCameras; ++i) {
      addresses.push_back(freeLoopbackAddress());
      macs.push_back(fmt::format("02:00:00:01:{:02x}:{:02x}", i / 256, i % 256));
    }
    void* shared = ::mmap(nullptr, sizeof(CameraCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
    counters = new (shared) CameraCounters;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    cameraProcess = ::fork();
    if (cameraProcess < 0) throw std::runtime_error("fork failed");
    if (cameraProcess == 0) {
      ::close(fds[1]);
      serveCameras(addresses, fds[0], counters);
    }
    ::close(fds[0]);
    stop = fds[1];
    while (counters->ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    home = std::make_unique<TempHome>();
    loop = std::make_unique<LoopThread>();
    registerBulkRoutes(table);
    templateQuery = boost::urls::encode(fullTemplate().dump(), boost::urls::unreserved_chars);
    for (int i = 0; i < kCameras; ++i) {
      auto record = std::make_shared<CameraAuthorization>(addresses[i], macs[i], "vorpy", "admin", 0, 80);
      loop->onLoop(PreferenceHelper::saveCameraAuthorization(record));
    }
  }
  ~Site() {
    ::close(stop);
    ::waitpid(cameraProcess, nullptr, 0);
  }

  // One round: every camera's run started at once on the program's loop. A run that reports failed
  // settings is no failure of the benchmark; only a reply other than 200 is.
  void round() {
    std::atomic<int> pending = kCameras;
    std::promise<void> done;
    std::exception_ptr failure;
    for (int i = 0; i < kCameras; ++i) {
      Request r;
      r.method = "GET";
      r.setTarget("/api/updateBulk?bulk_config=" + templateQuery + "&ipaddress=" + addresses[i] + "&mac=" + macs[i]);
      asio::co_spawn(
          cvm::loop(), [](const RouteTable& t, Request req) -> Task<Reply> { co_return co_await t.dispatch(req); }(
                           table, std::move(r)),
          [&](std::exception_ptr e, Reply reply) {
            if (e) failure = e;
            else if (reply.status != 200) failure = std::make_exception_ptr(std::runtime_error(reply.body));
            if (--pending == 0) done.set_value();
          });
    }
    done.get_future().wait();
    if (failure) std::rethrow_exception(failure);
  }
};

void BM_HundredCamerasAtOnce(benchmark::State& state) {
  static Site site;
  const long requestsBefore = site.counters->requests;
  int rounds = 0;
  try {
    for (auto _ : state) {
      site.round();
      ++rounds;
      if (rounds == 1 || rounds == 10 || rounds == 100)
        state.counters[fmt::format("rss_MB_after_{}", rounds)] = double(residentKb()) / 1024.0;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the camera process counts every 50 ms
  state.counters["camera_requests_per_run"] = double(site.counters->requests - requestsBefore) / rounds / kCameras;
}
BENCHMARK(BM_HundredCamerasAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
