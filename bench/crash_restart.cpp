// Crash and restart: the program is killed (SIGKILL) at a random moment inside three phases of an
// installer's day, ten times each, and started again on the same home. After each restart every
// store must open, every write whose reply came back before the kill must be there, and no
// half-written firmware image or project file may be taken for a whole one. The phases:
//   2. the full multi-sensor template applied to every camera with /api/updateBulk, all at once, while
//      the template of the round is stored with /api/saveBulkConfig;
//   3. a new firmware image published, checked for once and installed on every kAPI camera, all at
//      once (downloaded once); after the restart another new image is installed on every camera, to
//      its end, whatever state the kill left each camera in;
//   4. the project exported, the previous round's export imported, tool users and security profiles
//      added and the PDF report rendered, all at once.
// Each phase has a home of its own, first filled as in an installer's day (the search and the
// identification of every camera) and then run once uninterrupted: that run's length is the window
// the kill moments are drawn from.
//
// The program runs as a process of its own: this benchmark started again with --program, which runs
// the application as the desktop host does (its web service on 127.0.0.1, plain HTTP); only its
// five-minute waits are shortened. After each restart the browser logs in to the cameras again (the
// program keeps no camera login across a start). The 30 cameras (24 kAPI, 6 ONVIF-only) run in a
// child process, in network namespaces of their own behind the benchmark's own namespace; the
// maker's download server runs in this process. Nothing leaves that namespace.
// CVM_CRASH_SEED fixes the kill moments (the seed is printed either way); CVM_CRASH_ROUNDS (default
// 10) is the number of kills per phase; CVM_BENCH_CPUS (default 6) the processors used;
// CVM_CRASH_KEEP keeps the phases' homes (and the programs' output in them) for a look afterwards.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "projects/project_storage.hpp"
#include "support/bench_support.hpp"
#include "support/fake_discovery.hpp"
#include "support/fake_download_server.hpp"
#include "support/fleet.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"
#include "util/digest.hpp"
#include "util/time_limits.hpp"
#include "support/bench_main.hpp"

extern char** environ;

namespace {

using namespace cvm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kKapi = 24, kOnvif = 6, kCameras = kKapi + kOnvif;
constexpr unsigned short kPort = 9080;  // the program's web service; its own namespace, so always free
constexpr std::size_t kImageBytes = std::size_t(16) << 20;
const std::string kFirmwareBefore = "8.3.1.0.0";
const std::string kPassword = "bench-password";

std::string address(int i) { return bench::fleetAddress(i); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
Json parsed(const std::string& text) { return Json::parse(text, nullptr, false); }

// ---- the browser's side: one request per connection --------------------------------------------

struct Answer {
  bool complete = false;  // the whole reply came back before the connection ended
  int status = 0;
  std::string body;       // the body, or as much of it as came
  bool ok() const { return complete && status == 200; }
  Json json() const { return complete ? parsed(body) : Json(); }
};

// Reads a reply from what came on the connection. A reply is complete only when its whole body is
// there: a Content-Length body in full, or a chunked body up to its last chunk.
Answer readAnswer(const std::string& text) {
  Answer a;
  const auto headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos || text.size() < 12) return a;
  a.status = std::atoi(text.c_str() + 9);
  std::string head = text.substr(0, headEnd);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const std::string rest = text.substr(headEnd + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::size_t at = 0;
    for (;;) {
      const auto lineEnd = rest.find("\r\n", at);
      if (lineEnd == std::string::npos) return a;
      const std::size_t size = std::strtoul(rest.c_str() + at, nullptr, 16);
      if (size == 0) {
        a.complete = true;
        return a;
      }
      const std::size_t have = std::min(size, rest.size() - (lineEnd + 2));
      a.body += rest.substr(lineEnd + 2, have);
      if (have < size) return a;
      at = lineEnd + 2 + size + 2;
    }
  }
  const auto length = head.find("content-length:");
  if (length == std::string::npos) {
    a.body = rest;
    return a;
  }
  const std::size_t expected = std::strtoul(head.c_str() + length + 15, nullptr, 10);
  a.body = rest.substr(0, expected);
  a.complete = rest.size() >= expected;
  return a;
}

Answer exchange(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& headers = {}) {
  namespace asio = boost::asio;
  std::string text;
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), kPort});
    timeval limit{600, 0};  // nothing here takes this long; a program that hangs shows as incomplete
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(kPort) +
                          "\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    asio::write(socket, asio::buffer(request));
    char buffer[65536];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      text.append(buffer, n);
      if (ec) break;
    }
  } catch (const std::exception&) {
    // Refused, or cut off while sending: whatever came is read below.
  }
  return readAnswer(text);
}

// The objects of the list `key` of a reply's JSON object; none when the reply holds no such list.
Json listIn(const Answer& a, const char* key) {
  const Json j = a.json();
  Json out = Json::array();
  if (j.is_object() && j.contains(key) && j[key].is_array())
    for (const auto& e : j[key])
      if (e.is_object()) out.push_back(e);
  return out;
}

Answer get(const std::string& target) { return exchange("GET", target); }
Answer post(const std::string& target, const std::string& body, const std::string& headers = {}) {
  return exchange("POST", target, body, headers);
}

// ---- the program: this benchmark started again with --program ---------------------------------

// Waits as the program does, except the five-minute ones (an installation's wait for the camera's
// reboot, the interval of the camera certificate pass), which last half a second: the fake cameras
// run a new version at once, and a kill still finds installations inside that wait.
Task<void> shortReboots(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d >= std::chrono::minutes(5) ? std::chrono::milliseconds(500) : d);
  co_await timer.async_wait(asio::use_awaitable);
}

int runProgram(int argc, char** argv) {
  setSleepFunction(shortReboots);
  return runApplication(std::vector<std::string>(argv + 2, argv + argc));
}

class Program {
 public:
  // Starts the program on `home`; its output goes to <home>/program.log.
  Program(const fs::path& home, const fs::path& assets, const std::string& downloadServer) : home_(home) {
    pid_ = bench::startProgram(home, {"--port", std::to_string(kPort), "--http", "--set", "downloadServer=" + downloadServer},
                               {{"CVM_ASSETS_DIR", assets.string()}});
  }
  ~Program() { kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Whether the web service answers, within a minute; false when the program ended first.
  bool waitReady() {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (get("/api/getEulaStatus").ok()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  double peakMiB() const { return pid_ > 0 ? bench::memoryMiB("VmHWM", pid_) : 0; }
  // The last lines of the program's output, for a program that did not start.
  std::string logTail() const {
    std::ifstream in(home_ / "program.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.substr(text.size() > 600 ? text.size() - 600 : 0);
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
};

// ---- one phase: a home, its program, the kills ------------------------------------------------

struct Tally {
  int kills = 0, storesFailed = 0, lost = 0, takenWhole = 0;
  int acknowledged = 0;   // acknowledged writes checked after restarts
  int halfWritten = 0;    // half-written files seen after restarts (refused or not)
  int recoveryFailed = 0; // work that failed when run again after a restart
  bool setupFailed = false;  // the site could not be set up, or the uninterrupted run failed
  double seconds = 0, windowSeconds = 0, peakMiB = 0;
  std::vector<std::string> notes;
  void note(std::string text) {
    if (notes.size() < 12) notes.push_back(std::move(text));
  }
};

// Jobs that each send their requests on a thread of their own, all at once.
using Job = std::function<void()>;

// Runs the jobs all at once; with a program to kill, kills it `after` their start. Waits for every
// job (a killed program's connections end at once) and answers how long they took.
double runAll(const std::vector<Job>& jobs, Program* victim = nullptr, std::chrono::microseconds after = {}) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (const auto& job : jobs) threads.emplace_back(job);
  if (victim) {
    std::this_thread::sleep_until(start + after);
    victim->kill();
  }
  for (auto& t : threads) t.join();
  return seconds(Clock::now() - start);
}

struct Site {
  bench::FleetShared* fleet = nullptr;
  test::FakeDownloadServer* server = nullptr;
  fs::path assets, work;
  std::mt19937_64* random = nullptr;
  int rounds = 10;
};

class Phase {
 public:
  Phase(Site& site, std::string name) : site_(site), name_(std::move(name)) {
    home_ = site.work / name_ / "home";
    browser_ = site.work / name_ / "browser";
    fs::create_directories(home_);
    fs::create_directories(browser_);
  }
  virtual ~Phase() = default;

  // The whole phase: the home filled, the calibration run, then the kills.
  Tally run() {
    const auto t0 = Clock::now();
    tally_.setupFailed = true;
    if (!start()) {
      tally_.note("the program did not start: " + program_->logTail());
      return tally_;
    }
    if (!searchAndIdentify()) return tally_;
    prepare(0);
    tally_.windowSeconds = runAll(jobs(0));
    settle(0, false);
    if (const std::string fault = calibrationFault(); !fault.empty()) {
      // Kills inside a phase that does not work prove nothing.
      tally_.note("the uninterrupted run did not succeed: " + fault);
      return tally_;
    }
    tally_.setupFailed = false;
    for (int round = 1; round <= site_.rounds; ++round) {
      prepare(round);
      const auto after = std::chrono::microseconds(
          std::uniform_int_distribution<long>(0, long(tally_.windowSeconds * 1e6))(*site_.random));
      tally_.peakMiB = std::max(tally_.peakMiB, program_->peakMiB());
      std::vector<Job> work = jobs(round);
      runAll(work, program_.get(), after);
      ++tally_.kills;
      kills_.push_back(fmt::format("{:.0f}", double(after.count()) / 1000.0));
      settle(round, true);
      if (!start()) {
        tally_.note(fmt::format("round {}: the program did not start again: {}", round, program_->logTail()));
        ++tally_.storesFailed;
        break;
      }
      checkStores(round);
      check(round);
      // The program keeps no camera login across a start: the browser logs in to the cameras again.
      if (!identify()) {
        tally_.note(fmt::format("round {}: the cameras could not be logged in to again", round));
        ++tally_.recoveryFailed;
        break;
      }
      recover(round);
    }
    tally_.peakMiB = std::max(tally_.peakMiB, program_->peakMiB());
    program_.reset();
    tally_.seconds = seconds(Clock::now() - t0);
    return tally_;
  }
  const std::vector<std::string>& killMoments() const { return kills_; }

 protected:
  // Before a round's requests (round 0: the uninterrupted run).
  virtual void prepare(int) {}
  virtual std::vector<Job> jobs(int round) = 0;
  // After the round's requests ended (killed: whether the program was killed meanwhile): what the
  // replies acknowledged.
  virtual void settle(int round, bool killed) = 0;
  // What the uninterrupted run did not do that it should have; empty when it did all.
  virtual std::string calibrationFault() = 0;
  // After the restart, before the program has talked to any camera: the acknowledged writes and
  // the files.
  virtual void check(int round) = 0;
  // Then, with the cameras logged in to again: the work the kill cut short, run again.
  virtual void recover(int) {}

  bool start() {
    program_.reset();
    program_ = std::make_unique<Program>(home_, site_.assets, site_.server->base() + "/");
    return program_->waitReady();
  }

  // Every store the program keeps answers through its routes: the settings store (camera records,
  // templates) and the record store's two boxes (tool users, security profiles).
  void checkStores(int round) {
    struct Store {
      const char* name;
      const char* route;
      bool (*opened)(const Json&);
    };
    static const Store stores[] = {
        {"camera records", "/api/deviceData", [](const Json& j) { return j.is_array(); }},
        {"templates", "/api/bulkTemplateData", [](const Json& j) { return j.is_array(); }},
        {"tool users", "/api/getToolUsers",
         [](const Json& j) { return j.is_object() && j.value("status", false) && j.contains("userData"); }},
        {"security profiles", "/api/getSecurityProfileData",
         [](const Json& j) { return j.is_object() && j.value("status", false) && j.contains("securityProfileData"); }},
    };
    for (const auto& s : stores) {
      const Answer a = get(s.route);
      if (a.ok() && s.opened(a.json())) continue;
      ++tally_.storesFailed;
      tally_.note(fmt::format("round {}: {} did not open: {} {}", round, s.name, a.status, a.body.substr(0, 200)));
    }
  }

  // The search and the identification of every camera, as the installer's day begins.
  bool searchAndIdentify() {
    const std::string login = "&username=admin&password=vorpy&is_back=0&selectedProtocol=HTTP&httpPort=80&httpsPort=443";
    const Answer search = get("/api/getPrerequisiteDeviceDiscover?networkType=Network&iplist=192.0.2.1" + login);
    Json candidates = search.json();
    if (!candidates.is_array()) {
      tally_.note(fmt::format("the search failed: {} {}", search.status, search.body.substr(0, 300)));
      return false;
    }
    targets_.clear();
    cameraOf_.clear();
    for (const auto& c : candidates) {
      int i = 0;
      while (i < kCameras && address(i) != c.value("ipAddress", "")) ++i;
      if (i == kCameras || std::find(cameraOf_.begin(), cameraOf_.end(), i) != cameraOf_.end()) continue;
      cameraOf_.push_back(i);
      std::string target = "/api/getIndividualDeviceDetails?interfaceName=cvmbr0";
      for (const auto& [k, v] : c.items()) target += "&" + k + "=" + bench::queryValue(v.is_string() ? v.get<std::string>() : std::string());
      targets_.push_back(std::move(target));
    }
    return identify();
  }

  // The identification of every camera the search found, all at once.
  bool identify() {
    std::vector<Answer> answers(targets_.size());
    std::vector<Job> work;
    for (std::size_t k = 0; k < targets_.size(); ++k) work.push_back([&, k] { answers[k] = get(targets_[k]); });
    runAll(work);
    devices_ = Json::array();
    macs_.assign(kCameras, "");
    for (std::size_t k = 0; k < answers.size(); ++k) {
      const Json camera = answers[k].json();
      if (!camera.is_object() || camera.value("camera_status", "") != "Normal") continue;
      devices_.push_back(camera);
      macs_[std::size_t(cameraOf_[k])] = camera.value("mac", bench::fleetMac(cameraOf_[k]));
    }
    if (devices_.size() != std::size_t(kCameras)) {
      tally_.note(fmt::format("{} of {} cameras identified", devices_.size(), kCameras));
      return false;
    }
    return true;
  }

  // A camera's MAC as its identification gave it: the key of its record.
  const std::string& mac(int i) const { return macs_[std::size_t(i)]; }

  // The stored camera records by MAC.
  std::map<std::string, Json> records() {
    std::map<std::string, Json> out;
    const Json list = get("/api/deviceData").json();
    if (list.is_array())
      for (const auto& r : list)
        if (r.is_object() && r.contains("ipAddress") && r["ipAddress"].is_string()) out[r["ipAddress"].get<std::string>()] = r;
    return out;
  }

  std::set<std::string> templateNames() {
    std::set<std::string> out;
    const Json list = get("/api/bulkTemplateData").json();
    if (list.is_array())
      for (const auto& t : list)
        if (t.is_object() && t.contains("template") && t["template"].is_string()) out.insert(t["template"].get<std::string>());
    return out;
  }

  // A write acknowledged before the kill, looked for after the restart.
  void expectKept(bool kept, int round, const std::string& what) {
    ++tally_.acknowledged;
    if (kept) return;
    ++tally_.lost;
    tally_.note(fmt::format("round {}: acknowledged, then lost: {}", round, what));
  }

  Site& site_;
  std::string name_;
  fs::path home_, browser_;
  std::unique_ptr<Program> program_;
  Json devices_;  // the identification replies, as the browser lists the cameras
  std::vector<std::string> macs_;
  std::vector<std::string> targets_;  // the identification requests the search led to
  std::vector<int> cameraOf_;         // the camera each of them identifies
  Tally tally_;
  std::vector<std::string> kills_;
};

// ---- 2. the template on every camera ----------------------------------------------------------

class BulkPhase : public Phase {
 public:
  explicit BulkPhase(Site& site) : Phase(site, "bulk") {}

 private:
  static std::string group(int round) { return "Site " + std::to_string(round); }
  static std::string templateName(int round) { return "Round " + std::to_string(round); }

  std::vector<Job> jobs(int round) override {
    Json t = bench::fullTemplate();
    t["group"] = group(round);
    t["template"] = templateName(round);
    const std::string query = bench::queryValue(t.dump());
    bulk_.assign(kCameras, Answer());
    std::vector<Job> out;
    for (int i = 0; i < kCameras; ++i)
      out.push_back([this, i, query] {
        bulk_[std::size_t(i)] = get("/api/updateBulk?bulk_config=" + query + "&ipaddress=" + address(i) + "&mac=" + mac(i));
      });
    out.push_back([this, query] { saved_ = get("/api/saveBulkConfig?bulk_config=" + query); });
    return out;
  }

  // A camera's run stored the group in its record when its report says so.
  static bool groupStored(const Answer& a) {
    const Json j = a.json();
    return a.ok() && j.is_object() && j.contains("bulkReportMap") && j["bulkReportMap"].contains("General") &&
           j["bulkReportMap"]["General"].value("Status", false);
  }

  void settle(int round, bool) override {
    for (int i = 0; i < kCameras; ++i)
      if (groupStored(bulk_[std::size_t(i)])) ackedGroup_[mac(i)] = round;
    if (saved_.ok() && saved_.json().value("status", false)) ackedTemplates_[templateName(round)] = round;
  }

  std::string calibrationFault() override {
    for (int i = 0; i < kCameras; ++i)
      if (!groupStored(bulk_[std::size_t(i)]))
        return fmt::format("{}: {} {}", address(i), bulk_[std::size_t(i)].status, bulk_[std::size_t(i)].body.substr(0, 300));
    if (!ackedTemplates_.contains(templateName(0))) return fmt::format("saveBulkConfig: {} {}", saved_.status, saved_.body.substr(0, 300));
    return {};
  }

  void check(int round) override {
    // A camera holds the group of its last acknowledged run, or of a later run that the kill cut short.
    const auto stored = records();
    for (const auto& [m, acked] : ackedGroup_) {
      const auto it = stored.find(m);
      const std::string g = it == stored.end() ? "" : it->second.value("grouping", "");
      const int held = g.rfind("Site ", 0) == 0 ? std::atoi(g.c_str() + 5) : -1;
      expectKept(held >= acked && held <= round, round, fmt::format("group \"{}\" of {} (holds \"{}\")", group(acked), m, g));
    }
    const auto names = templateNames();
    for (const auto& [name, acked] : ackedTemplates_) expectKept(names.contains(name), round, "template \"" + name + "\"");
  }

  std::vector<Answer> bulk_;
  Answer saved_;
  std::map<std::string, int> ackedGroup_;      // MAC -> the round whose group was acknowledged last
  std::map<std::string, int> ackedTemplates_;  // template -> its round
};

// ---- 3. a new image, installed on every kAPI camera -------------------------------------------

class FirmwarePhase : public Phase {
 public:
  explicit FirmwarePhase(Site& site) : Phase(site, "firmware") {}

 private:
  // Each round offers a version of its own, so that each round downloads an image.
  static std::string version(int round) { return "7.2.1." + std::to_string(10 + round); }
  static std::string reported(int round) { return "8.3.2.1." + std::to_string(10 + round); }

  void prepare(int round) override { publish(round, "/images/fw-" + std::to_string(round) + ".tar"); }

  void publish(int round, const std::string& path) {
    sha_ = bench::publishImage(*site_.server, "3", path, kImageBytes, version(round));
    site_.fleet->expectImage(kImageBytes, sha_, reported(round));
    wrongBefore_ = site_.fleet->wrongUploads;
  }

  // The check for new firmware first, then every installation at once.
  std::vector<Job> jobs(int) override {
    installs_.assign(kKapi, Answer());
    auto checked = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> ready = checked->get_future().share();
    std::vector<Job> out;
    out.push_back([this, checked] {
      checked_ = get("/api/getFirmwareDetail?ipaddress=" + address(0) + "&mac=" + mac(0) + "&checkUpdate=yes");
      checked->set_value(checked_.ok());
    });
    for (int i = 0; i < kKapi; ++i)
      out.push_back([this, i, ready] {
        if (ready.get()) installs_[std::size_t(i)] = get("/api/downloadAndInstall?ipaddress=" + address(i) + "&mac=" + mac(i) + "&pgc=3");
      });
    return out;
  }

  static bool installed(const Answer& a) { return a.ok() && a.json().is_object() && a.json().value("status", false); }

  void settle(int, bool killed) override {
    acked_.clear();
    for (int i = 0; i < kKapi; ++i)
      if (installed(installs_[std::size_t(i)])) acked_.push_back(i);
    if (!killed) {
      // What a camera's record says once an installation has ended.
      const auto stored = records();
      if (const auto it = stored.find(mac(0)); it != stored.end()) afterInstall_ = it->second.value("firmwareDownloadStatus", Json());
    }
  }

  std::string calibrationFault() override {
    if (!checked_.ok()) return fmt::format("the check for new firmware: {} {}", checked_.status, checked_.body.substr(0, 300));
    for (int i = 0; i < kKapi; ++i)
      if (!installed(installs_[std::size_t(i)]))
        return fmt::format("{}: {} {}", address(i), installs_[std::size_t(i)].status, installs_[std::size_t(i)].body.substr(0, 300));
    return site_.fleet->wrongUploads == 0 ? "" : "a camera was sent an image that is not the whole one";
  }

  void check(int round) override {
    const auto stored = records();
    for (int i : acked_) {
      const auto it = stored.find(mac(i));
      const Json status = it == stored.end() ? Json("no record") : it->second.value("firmwareDownloadStatus", Json());
      expectKept(status == afterInstall_, round, fmt::format("the end of the installation on {} (status {})", address(i), status.dump()));
    }
    // What the kill left in the image folder: a file under an image's name must be the whole image.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_ / "firmware", ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string name = it->path().filename().string();
      if (name.ends_with(".json") || name.ends_with(".sig") || name.ends_with(".pem")) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Every round's image has the same bytes (publishImage draws them from one seed).
      if (name.starts_with(".") || (bytes.size() == kImageBytes && sha256Hex(bytes) == sha_)) continue;
      ++tally_.halfWritten;
      tally_.note(fmt::format("round {}: {} holds {} of {} bytes", round, it->path().lexically_relative(home_).string(), bytes.size(), kImageBytes));
    }
  }

  // The installer, after the restart, installs the newest image (published meanwhile, so that it is
  // downloaded again) on every camera, to its end: every camera must take the whole image, whatever
  // state the kill left it in.
  void recover(int round) override {
    const long wrongBefore = wrongBefore_;
    publish(round, "/images/fw-" + std::to_string(round) + "-after-restart.tar");
    wrongBefore_ = wrongBefore;
    runAll(jobs(round));
    int failed = 0;
    for (const auto& a : installs_) failed += installed(a) ? 0 : 1;
    if (failed) {
      if (!checked_.ok()) tally_.note(fmt::format("round {}: the check for new firmware after the restart: {} {}", round, checked_.status, checked_.body.substr(0, 200)));
      tally_.recoveryFailed += failed;
      tally_.note(fmt::format("round {}: {} installations failed when run again after the restart, e.g. {}", round, failed,
                              [&] {
                                for (const auto& a : installs_)
                                  if (!installed(a)) return fmt::format("{} {}", a.status, a.body.substr(0, 200));
                                return std::string();
                              }()));
    }
    // Uploads before the kill count as much as those after the restart.
    const long wrong = site_.fleet->wrongUploads - wrongBefore_;
    tally_.takenWhole += int(wrong);
    if (wrong) tally_.note(fmt::format("round {}: {} cameras were sent an image that is not the whole one", round, wrong));
  }

  std::string sha_;
  Answer checked_;
  std::vector<Answer> installs_;
  std::vector<int> acked_;
  Json afterInstall_;
  long wrongBefore_ = 0;
};

// ---- 4. export, import, accounts, report ------------------------------------------------------

class ProjectPhase : public Phase {
 public:
  explicit ProjectPhase(Site& site) : Phase(site, "project") {}

 private:
  static std::string imported(int round) { return "Imported " + std::to_string(round); }
  static constexpr int kAccounts = 3;  // tool users and security profiles added per round
  // From the first kill on, each user of the uninterrupted run has its password changed this many
  // times a round, one change after another: the records they supersede make the users' box compact
  // every few rounds, so that kills also find a compaction.
  static constexpr int kPasswordChanges = 10;
  static std::string firstUser(int k) { return fmt::format("user-0-{}", k); }

  fs::path exportFile(int round) const { return browser_ / fmt::format("site-{}.zip", round); }

  // The project as the browser sends it: the stored records and templates, and one template of the
  // round that only the project file carries, so that importing it stores something new.
  void prepare(int round) override {
    Json data{{"deviceDetails", Json::array()}, {"bulkTemplate", Json::array()}, {"userManagement", Json::array()},
              {"securityProfiles", Json::array()}};
    for (const auto& [m, r] : records()) data["deviceDetails"].push_back(encodeProjectEntry(r));
    const Json templates = get("/api/bulkTemplateData").json();
    if (templates.is_array())
      for (const auto& t : templates) data["bulkTemplate"].push_back(encodeProjectEntry(t));
    Json extra = bench::fullTemplate();
    extra["template"] = imported(round);
    extra["description"] = "only in the project file";
    data["bulkTemplate"].push_back(encodeProjectEntry(extra));
    request_ = Json{{"fileName", fmt::format("site-{}", round)}, {"password", kPassword}, {"data", data}}.dump();
  }

  std::vector<Job> jobs(int round) override {
    exported_ = opened_ = kept_ = report_ = Answer();
    users_.assign(kAccounts, Answer());
    profiles_.assign(kAccounts, Answer());
    std::vector<Job> out;
    out.push_back([this] { exported_ = post("/api/exportEncryptUrl", request_); });
    // The last whole project file, imported as the browser imports one.
    if (lastWhole_ >= 0) {
      std::ifstream in(exportFile(lastWhole_), std::ios::binary);
      auto archive = std::make_shared<std::string>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.push_back([this, archive] {
        opened_ = post("/api/importFile", *archive, "password: " + kPassword + "\r\n");
        if (opened_.ok()) kept_ = post("/api/getImportedData", opened_.body);
      });
    }
    for (int k = 0; k < kAccounts; ++k) {
      out.push_back([this, round, k] {
        users_[std::size_t(k)] = get(fmt::format("/api/addToolUser?username=user-{}-{}&password=pw-{}&role=Operator", round, k, k));
      });
      out.push_back([this, round, k] {
        profiles_[std::size_t(k)] = get(fmt::format(
            "/api/addSecurityProfileData?profile=profile-{}-{}&hostId=host-{}&userType=Administrator&userName=admin&password=pw-{}",
            round, k, k, k));
      });
    }
    out.push_back([this] { report_ = post("/api/getProjectStorageReport", devices_.dump()); });
    for (int k = 0; round > 0 && k < kAccounts; ++k) {
      PasswordTrail* trail = &trails_[firstUser(k)];  // made here, before the jobs run
      out.push_back([trail, round, k] {
        for (int j = 0; j < kPasswordChanges; ++j) {
          trail->sent.push_back(fmt::format("pw-{}-{}", round, j));
          const Answer a = get("/api/updateToolUser?username=" + firstUser(k) + "&newPassword=" + trail->sent.back());
          if (!statusTrue(a)) return;
          trail->acknowledged = trail->sent.size();
        }
      });
    }
    return out;
  }

  static bool statusTrue(const Answer& a) { return a.ok() && a.json().is_object() && a.json().value("status", false); }

  void settle(int round, bool) override {
    // The browser keeps what came of the project file: all of it, or what came before the program
    // died.
    if (!exported_.body.empty()) std::ofstream(exportFile(round), std::ios::binary) << exported_.body;
    wholeExport_ = exported_.ok();
    if (wholeExport_) lastWhole_ = round;
    for (int k = 0; k < kAccounts; ++k) {
      if (statusTrue(users_[std::size_t(k)])) ackedUsers_.emplace(fmt::format("user-{}-{}", round, k), round);
      if (statusTrue(profiles_[std::size_t(k)])) ackedProfiles_.emplace(fmt::format("profile-{}-{}", round, k), round);
    }
    // The templates the import says it kept.
    for (const auto& t : listIn(kept_, "templates"))
      if (t.contains("template") && t["template"].is_string()) ackedTemplates_.emplace(t["template"].get<std::string>(), round);
  }

  std::string calibrationFault() override {
    if (!exported_.ok()) return fmt::format("the export: {} {}", exported_.status, exported_.body.substr(0, 300));
    if (!report_.ok() || !report_.body.starts_with("%PDF"))
      return fmt::format("the report: {} {}", report_.status, report_.body.substr(0, 300));
    if (ackedUsers_.size() != std::size_t(kAccounts) || ackedProfiles_.size() != std::size_t(kAccounts))
      return fmt::format("{} tool users and {} security profiles added of {} each", ackedUsers_.size(), ackedProfiles_.size(), kAccounts);
    return {};
  }

  // Whether the program takes the file for a whole project file.
  bool opens(const std::string& archive) {
    return post("/api/importFile", archive, "password: " + kPassword + "\r\n").ok();
  }

  void check(int round) override {
    std::set<std::string> users, profiles;
    for (const auto& u : listIn(get("/api/getToolUsers"), "userData")) users.insert(u.value("username", ""));
    for (const auto& p : listIn(get("/api/getSecurityProfileData"), "securityProfileData")) profiles.insert(p.value("profile", ""));
    for (const auto& [name, r] : ackedUsers_) expectKept(users.contains(name), round, "tool user " + name);
    // A record the kill cut short is cut off the box file at its open (and kept beside it).
    std::size_t cut = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_, ec), end; !ec && it != end; it.increment(ec))
      cut += it->path().filename().string().find(".box.cut-") != std::string::npos;
    tally_.halfWritten += int(cut - cutRecords_);
    cutRecords_ = cut;
    // A user holds the password of its last acknowledged change, or of a later one the kill cut short.
    std::map<std::string, std::string> hashes;
    for (const auto& u : listIn(get("/api/getToolUsers"), "userData")) hashes[u.value("username", "")] = u.value("password", "");
    for (const auto& [name, trail] : trails_) {
      if (trail.acknowledged == 0) continue;
      bool kept = false;
      for (std::size_t i = trail.acknowledged - 1; i < trail.sent.size(); ++i) kept = kept || hashes[name] == sha256Hex(trail.sent[i]);
      expectKept(kept, round, fmt::format("password \"{}\" of {}", trail.sent[trail.acknowledged - 1], name));
    }
    for (const auto& [name, r] : ackedProfiles_) expectKept(profiles.contains(name), round, "security profile " + name);
    const auto names = templateNames();
    for (const auto& [name, r] : ackedTemplates_) expectKept(names.contains(name), round, "imported template \"" + name + "\"");

    // The project file of this round: a whole one opens, a cut one must not.
    if (fs::exists(exportFile(round))) {
      std::ifstream in(exportFile(round), std::ios::binary);
      const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (wholeExport_) {
        expectKept(opens(archive), round, "the project file that was exported");
      } else {
        ++tally_.halfWritten;
        if (opens(archive)) {
          ++tally_.takenWhole;
          tally_.note(fmt::format("round {}: {} bytes of a project file opened as a whole one", round, archive.size()));
        }
      }
    }
    // The last whole file cut where a kill could have cut it while it was sent.
    if (lastWhole_ >= 0) {
      std::ifstream in(exportFile(lastWhole_), std::ios::binary);
      std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (archive.size() > 1) {
        archive.resize(std::uniform_int_distribution<std::size_t>(1, archive.size() - 1)(*site_.random));
        ++tally_.halfWritten;
        if (opens(archive)) {
          ++tally_.takenWhole;
          tally_.note(fmt::format("round {}: the first {} bytes of a project file opened as a whole one", round, archive.size()));
        }
      }
    }
  }

  std::string request_;
  Answer exported_, opened_, kept_, report_;
  std::vector<Answer> users_, profiles_;
  bool wholeExport_ = false;
  int lastWhole_ = -1;
  std::map<std::string, int> ackedUsers_, ackedProfiles_, ackedTemplates_;
  // The passwords sent to a user, in order, and how many of them were acknowledged.
  struct PasswordTrail {
    std::vector<std::string> sent;
    std::size_t acknowledged = 0;
  };
  std::map<std::string, PasswordTrail> trails_;
  std::size_t cutRecords_ = 0;  // the cut-off tails of box files so far
};

// ---- the benchmark ----------------------------------------------------------------------------

void serveSite(bench::FleetShared& shared, int stop) {
  bench::FleetPlan plan;
  plan.kapi = kKapi;
  plan.onvif = kOnvif;
  plan.firmwareBefore = kFirmwareBefore;
  bench::serveFleet(shared, stop, plan);
}

int runInBed() {
  console::setQuiet(std::getenv("CVM_BENCH_DEBUG") == nullptr);
  // The cameras first: the fork must come before any thread of this process.
  bench::ForkedChild<bench::FleetShared> fleet(serveSite);
  while (fleet.shared().ready == 0) std::this_thread::sleep_for(20ms);
  if (fleet.shared().ready < 0) {
    std::printf("the cameras could not be set up: %s\n", fleet.shared().error);
    return 1;
  }
  const char* seedText = std::getenv("CVM_CRASH_SEED");
  const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : std::random_device{}();
  const char* roundsText = std::getenv("CVM_CRASH_ROUNDS");
  std::mt19937_64 random(seed);

  test::TempHome scratch;  // this process's own settings (the download server writes one there)
  Site site;
  site.fleet = &fleet.shared();
  site.work = scratch.path() / "work";
  site.assets = scratch.path() / "assets";
  site.random = &random;
  site.rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 10;
  fs::create_directories(site.assets);
  test::LoopThread loopThread;
  test::FakeDownloadServer server(scratch.path() / "maker", site.assets);
  site.server = &server;
  std::printf("crash and restart: %d cameras (%d kAPI, %d ONVIF-only), %d kills per phase, seed %llu\n", kCameras, kKapi,
              kOnvif, site.rounds, static_cast<unsigned long long>(seed));
  std::fflush(stdout);

  struct Row {
    const char* title;
    std::unique_ptr<Phase> phase;
  };
  Row rows[] = {{"2. /api/updateBulk, full template, all at once", std::make_unique<BulkPhase>(site)},
                {"3. one image downloaded and installed on every kAPI camera", std::make_unique<FirmwarePhase>(site)},
                {"4. export + import + accounts + PDF report", std::make_unique<ProjectPhase>(site)}};
  int faults = 0;
  for (auto& row : rows) {
    const Tally t = row.phase->run();
    std::printf("%s:\n", row.title);
    const auto line = [](const std::string& what, const std::string& value) {
      std::printf("  %-58s %s\n", what.c_str(), value.c_str());
    };
    line("kills done", std::to_string(t.kills) + (t.setupFailed ? " (the phase could not be set up)" : ""));
    line("stores that failed to open", std::to_string(t.storesFailed));
    line("acknowledged writes lost", fmt::format("{} (of {} checked)", t.lost, t.acknowledged));
    line("half-written files taken as whole", fmt::format("{} (of {} seen)", t.takenWhole, t.halfWritten));
    line("work that failed when run again after a restart", std::to_string(t.recoveryFailed));
    line("time taken (setup, uninterrupted run, kills, restarts)", fmt::format("{:.1f} s", t.seconds));
    line("uninterrupted run (the window of the kill moments)", fmt::format("{:.2f} s", t.windowSeconds));
    std::string moments;
    for (const auto& m : row.phase->killMoments()) moments += (moments.empty() ? "" : " ") + m;
    line("kill moments (ms into the phase)", moments);
    line("program's peak resident memory (VmHWM)", fmt::format("{:.0f} MiB", t.peakMiB));
    for (const auto& n : t.notes) std::printf("    %s\n", n.c_str());
    std::fflush(stdout);
    faults += t.storesFailed + t.lost + t.takenWhole + t.recoveryFailed + (t.kills < site.rounds) + t.setupFailed;
  }
  std::printf("faults: %d\n", faults);
  std::fflush(stdout);
  // The download server and the loop are left running: the process ends here, and the cameras'
  // process ends when its stop pipe closes with it.
  std::error_code ignored;
  if (std::getenv("CVM_CRASH_KEEP"))
    std::printf("the homes are kept in %s\n", site.work.c_str());
  else
    fs::remove_all(scratch.path(), ignored);
  std::fflush(stdout);
  ::_exit(faults == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--program") return runProgram(argc, argv);
  if (cvm::test::NamespaceBed::inside()) return cvm::bench::endingTheLoop(runInBed());
  const char* cpus = std::getenv("CVM_BENCH_CPUS");
  std::printf("pinned to %s\n", cvm::bench::pinToLastProcessors(cpus ? std::max(1, std::atoi(cpus)) : 6).c_str());
  return cvm::bench::rerunInOwnNamespace(std::chrono::minutes(20));
}
