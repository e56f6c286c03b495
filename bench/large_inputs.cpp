// Large inputs beside a browser's small requests, through the program's real web service on loopback:
// a request body or a camera reply far larger than the route needs, a large upload, the largest
// project we serve, and four imports at once. For each: the worst latency of /api/getEulaStatus
// (asked every 20 ms on a connection of its own), the growth of the program's peak resident memory
// (VmHWM against the resident memory just before), and what became of the input.
//
// Targets: every worst latency under 250 ms (100 ms beside five settings replies of distinct keys and
// beside a 256 MiB log); memory growth under 400 MB for any single request, under 200 MB for the upload
// and under 1,200 MB for the log (it arrives whole and is answered whole); /api/getBulkConfig under 2 s
// beside four imports.
//
// The program runs in this process (senders write their bodies piece by piece as they make them); the
// cameras (a 250 MB reply to every read, a restore page that reads whatever it is sent) run in a child
// process, so that the memory measured is the program's.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "core/camera/camera_records.hpp"
#include "core/routes/subsystems.hpp"
#include "core/server/web_server.hpp"
#include "core/settings/preference_helper.hpp"
#include "core/settings/settings_store.hpp"
#include "projects/project_storage.hpp"
#include "support/bench_support.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "util/console.hpp"
#include "support/bench_main.hpp"

namespace {

using namespace cvm;
using namespace cvm::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCameras = 5;
constexpr std::size_t kCameraReply = std::size_t(250) << 20;
constexpr std::size_t kMiB = std::size_t(1) << 20;
const std::string kPassword = "bench-password";

std::string cameraAddress(int i) { return "127.0.0." + std::to_string(81 + i); }
std::string cameraMac(int i) { return fmt::format("02:00:00:00:81:{:02x}", i); }

// ---- sockets -----------------------------------------------------------------------------------

int connectTo(const std::string& address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// Reads one reply: its status, and its body when it is small (the rest is counted and dropped).
struct Answer {
  int status = 0;
  std::string body;  // the first 4 KiB
};
Answer readAnswer(int fd) {
  std::string head;
  char buf[65536];
  std::size_t bodyStart = std::string::npos;
  while (bodyStart == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    head.append(buf, std::size_t(n));
    bodyStart = head.find("\r\n\r\n");
  }
  Answer a;
  a.status = std::atoi(head.c_str() + head.find(' ') + 1);
  std::size_t length = 0;
  for (const char* name : {"Content-Length: ", "content-length: "})
    if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(name)));
  std::size_t have = head.size() - bodyStart - 4;
  a.body = head.substr(bodyStart + 4, 4096);
  while (have < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (a.body.size() < 4096) a.body.append(buf, std::min<std::size_t>(std::size_t(n), 4096 - a.body.size()));
    have += std::size_t(n);
  }
  return a;
}

// A body made piece by piece, so that the sender holds little of it: next() gives the following
// piece, and an empty one at the end.
struct Body {
  std::uint64_t size = 0;
  std::function<std::string_view()> next;
};

Body bodyOf(const std::string& text) {
  auto sent = std::make_shared<bool>(false);
  return {text.size(), [&text, sent]() -> std::string_view {
            if (*sent) return {};
            *sent = true;
            return text;
          }};
}

// head, then `n` units joined by `separator`, then tail.
Body repeated(std::string head, const std::string& unit, const std::string& separator, std::size_t n, std::string tail) {
  struct State {
    std::vector<std::string> fixed;  // head, first chunk, chunk, tail
    std::size_t left, perChunk;
    int stage = 0;
  };
  auto s = std::make_shared<State>();
  s->perChunk = std::max<std::size_t>(1, 65536 / (unit.size() + separator.size()));
  std::string chunk;
  for (std::size_t i = 0; i < s->perChunk; ++i) chunk += separator + unit;
  s->fixed = {std::move(head), unit + chunk.substr(0, chunk.size() - separator.size() - unit.size()), chunk, std::move(tail)};
  s->left = n;
  const std::uint64_t size = s->fixed[0].size() + s->fixed[3].size() + n * unit.size() + (n ? (n - 1) * separator.size() : 0);
  const std::size_t step = unit.size() + separator.size(), sepSize = separator.size();
  return {size, [s, step, sepSize]() -> std::string_view {
            for (;;) {
              switch (s->stage) {
                case 0:
                  s->stage = 1;
                  if (!s->fixed[0].empty()) return s->fixed[0];
                  break;
                case 1: {  // the first units: no separator before the first
                  s->stage = 2;
                  if (s->left == 0) break;
                  const std::size_t k = std::min(s->perChunk, s->left);
                  s->left -= k;
                  return std::string_view(s->fixed[1]).substr(0, k * step - sepSize);
                }
                case 2:
                  if (s->left > 0) {
                    const std::size_t k = std::min(s->perChunk, s->left);
                    s->left -= k;
                    return std::string_view(s->fixed[2]).substr(0, k * step);
                  }
                  s->stage = 3;
                  if (!s->fixed[3].empty()) return s->fixed[3];
                  break;
                default:
                  return {};
              }
            }
          }};
}

// One request on a connection of its own; the body is sent as it is made.
Answer post(unsigned short port, const std::string& target, Body body, const std::string& extraHeaders = "") {
  const int fd = connectTo("127.0.0.1", port);
  if (fd < 0) return {};
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders +
                     "Content-Length: " + std::to_string(body.size) + "\r\n\r\n";
  bool ok = sendAll(fd, head);
  // A refusal comes before the body is read: stop sending once an answer waits.
  for (std::string_view piece; ok && !(piece = body.next()).empty();) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    ok = sendAll(fd, piece);
  }
  Answer a = readAnswer(fd);
  ::close(fd);
  return a;
}

Answer get(unsigned short port, const std::string& target) {
  const int fd = connectTo("127.0.0.1", port);
  if (fd < 0) return {};
  sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  Answer a = readAnswer(fd);
  ::close(fd);
  return a;
}

// ---- the cameras' process ----------------------------------------------------------------------

struct CameraShared {
  std::atomic<int> ready{0};
  std::atomic<unsigned short> ports[kCameras]{};
  std::atomic<std::uint64_t> restored{0};  // bytes of the last upload the restore page read
  std::atomic<std::size_t> readReply{kCameraReply};  // bytes of every read's reply
  std::atomic<int> readLines{0};  // what the reply's lines are: ReadLines
  std::atomic<int> backupSeconds{26};                // how long a backup takes to come
};

enum ReadLines : int {
  oneKey = 0,        // the same key=value line throughout
  distinctKeys = 1,  // a key of its own on every line (65,535 of them in 4 MiB)
  logLines = 2,      // a log, its line breaks written as the two characters "\" and "n"
};

// 64 bytes: line `i` of the reply.
std::string replyLine(int kind, std::size_t i) {
  if (kind == distinctKeys) return fmt::format("Security.K{:05}={}\n", i % 100000, std::string(47, 'v'));
  if (kind == logLines) return fmt::format("<13>Dec 18 10:00:00 cam kernel: event {:010}{}\\n", i % 10000000000, std::string(14, '.'));
  return "Time.NTP.Server=" + std::string(47, 'n') + "\n";
}

// A camera of the simplest kind, without a login: a read is answered with kCameraReply bytes of
// key=value lines, made as they are sent; a POST is read whole, counted and answered "OK".
void serveConnection(int fd, CameraShared& shared) {
  std::string head;
  char buf[65536];
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, std::size_t(n));
    end = head.find("\r\n\r\n");
  }
  if (head.starts_with("POST")) {
    std::uint64_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "})
      if (auto at = head.find(name); at != std::string::npos) length = std::stoull(head.substr(at + std::strlen(name)));
    std::uint64_t have = head.size() - end - 4;
    while (have < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      have += std::uint64_t(n);
    }
    if (length > 0) shared.restored = length;
    if (head.find("backup.php") != std::string::npos) {
      // A backup that comes slowly, in chunks, without a length: 64 KiB every 100 ms.
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
                       "Connection: close\r\n\r\n"))
        return;
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(shared.backupSeconds);
           std::chrono::steady_clock::now() < end;) {
        if (!sendAll(fd, chunk)) return;
        std::this_thread::sleep_for(100ms);
      }
      sendAll(fd, "0\r\n\r\n");
      return;
    }
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
    return;
  }
  const int kind = shared.readLines;
  const std::size_t size = shared.readReply;
  if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(size) +
                       "\r\nConnection: close\r\n\r\n"))
    return;
  std::string chunk;
  for (std::size_t sent = 0, line = 0; sent < size;) {
    chunk.clear();
    while (chunk.size() < 65536) chunk += replyLine(kind, line++);  // made as they are sent
    const std::size_t n = std::min(chunk.size(), size - sent);
    if (!sendAll(fd, std::string_view(chunk).substr(0, n))) return;  // the program stopped reading
    sent += n;
  }
}

void serveCameras(CameraShared& shared, int stop) {
  std::vector<int> listeners;
  for (int i = 0; i < kCameras; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, cameraAddress(i).c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      shared.ready = -1;
      return;
    }
    shared.ports[i] = ntohs(a.sin_port);
    listeners.push_back(fd);
  }
  shared.ready = 1;
  std::vector<std::thread> workers;
  while (!bench::stopRequested(stop, 0ms)) {
    std::vector<pollfd> polls;
    for (int fd : listeners) polls.push_back({fd, POLLIN, 0});
    polls.push_back({stop, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      const int client = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      workers.emplace_back([client, &shared] {
        serveConnection(client, shared);
        ::close(client);
      });
    }
  }
  for (auto& w : workers) w.join();
}

// ---- the program's side ------------------------------------------------------------------------

// /api/getEulaStatus every 20 ms on one kept connection; the latencies with their times.
class Prober {
 public:
  explicit Prober(unsigned short port) : port_(port), thread_([this] { run(); }) {}
  ~Prober() {
    stop_ = true;
    thread_.join();
  }
  Clock::time_point now() const { return Clock::now(); }
  // The largest latency of the polls that began at `from` or later, in ms.
  double worstSince(Clock::time_point from) {
    std::lock_guard lock(mutex_);
    double worst = 0;
    for (const auto& [at, ms] : polls_)
      if (at >= from) worst = std::max(worst, ms);
    return worst;
  }

 private:
  void run() {
    int fd = -1;
    while (!stop_) {
      if (fd < 0) fd = connectTo("127.0.0.1", port_);
      const auto t0 = Clock::now();
      bool ok = fd >= 0 && sendAll(fd, "GET /api/getEulaStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && readAnswer(fd).status == 200;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!ok && fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      {
        std::lock_guard lock(mutex_);
        polls_.emplace_back(t0, ms);
      }
      std::this_thread::sleep_for(20ms);
    }
    if (fd >= 0) ::close(fd);
  }

  unsigned short port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, double>> polls_;
  std::thread thread_;
};

std::string outcome(const Answer& a) {
  if (a.status == 413) return "refused 413 on its head";
  if (a.status == 200) return "handled, 200";
  std::string text = a.body.substr(0, 60);
  std::replace(text.begin(), text.end(), '\n', ' ');
  return fmt::format("answered {}: {}", a.status, text);
}

struct Row {
  std::string input;
  double worstMs, growthMiB;
  std::string result;
  double worstBoundMs = 250, memoryBoundMB = 400;  // the targets (MB of 10^6 bytes)
};

// The largest project we serve: 10,000 camera records and 200 templates of the full kind.
Json largestProject() {
  Json cameras = Json::array(), templates = Json::array(), users = Json::array(), profiles = Json::array();
  for (int i = 0; i < 10000; ++i) {
    CameraAuthorization r(fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256),
                          fmt::format("00:11:22:{:02x}:{:02x}:{:02x}", i / 65536, (i / 256) % 256, i % 256), "", "", 2,
                          80, 443);
    r.grouping = "Building " + std::to_string(i % 40) + ", floor " + std::to_string(i % 12);
    r.autoUpdate = "1";
    r.firmwareDownloadStatus = "notStarted";
    r.firmwareType = "scheduled";
    r.firmwareSkipVersion = "8.3.1.0.0";
    r.weeklyCheckUpdate = "1";
    r.securityProfile = "Site standard profile";
    r.scheduledUpdateDateTime = "2027-01-15/03:30";
    r.userRole = "Administrator";
    cameras.push_back(encodeProjectEntry(r.deviceDetail().toJson()));
  }
  Json full = bench::fullTemplate();
  for (int i = 0; i < 200; ++i) {
    full["template"] = "Site template " + std::to_string(i);
    full["description"] = "Every menu of the site's cameras, version " + std::to_string(i);
    templates.push_back(encodeProjectEntry(full));
  }
  for (int i = 0; i < 50; ++i) {
    users.push_back(encodeProjectEntry({{"username", "installer" + std::to_string(i)}, {"password", std::string(64, 'h')}, {"role", "Admin"}}));
    profiles.push_back(encodeProjectEntry({{"profile", "profile" + std::to_string(i)}, {"hostId", "h"}, {"userType", "Administrator"},
                                           {"userName", "admin"}, {"password", "secret"}}));
  }
  return {{"deviceDetails", cameras}, {"bulkTemplate", templates}, {"userManagement", users}, {"securityProfiles", profiles}};
}

int runBenchmark() {
  console::setQuiet(true);
  bench::ForkedChild<CameraShared> cameras(serveCameras);
  while (cameras.shared().ready == 0) std::this_thread::sleep_for(5ms);
  if (cameras.shared().ready < 0) {
    std::printf("large inputs: the cameras could not listen\n");
    return 1;
  }

  TempHome home;
  ::setenv("CVM_ASSETS_DIR", (home.path() / "assets").c_str(), 1);
  std::filesystem::create_directories(home.path() / "assets/web");
  const unsigned short port = freePort();
  SettingsStore::instance().writeNow("port", std::to_string(port));
  SettingsStore::instance().writeNow("http_https", "http");
  LoopThread loopThread;
  useSubsystems(programSubsystems());
  auto web = std::make_unique<httpWebServer>();
  loopThread.onLoop(web->startServer());
  for (int i = 0; i < kCameras; ++i) {
    auto r = std::make_shared<CameraAuthorization>(cameraAddress(i), cameraMac(i), "pw", "admin", 0,
                                                   int(cameras.shared().ports[i]), 443);
    loopThread.onLoop(PreferenceHelper::saveCameraAuthorization(r));
  }
  Prober prober(port);
  std::this_thread::sleep_for(200ms);

  std::vector<Row> rows;
  // Runs `send`, which answers what became of the input; the row's figures are taken around it.
  auto measure = [&](std::string input, const std::function<std::string()>& send, double worstBoundMs = 250,
                     double memoryBoundMB = 400) {
    std::this_thread::sleep_for(100ms);  // let the allocator settle after the last row
    const double before = bench::memoryMiB("VmRSS");
    bench::resetPeakMemory();
    const auto from = prober.now();
    std::string result = send();
    std::this_thread::sleep_for(60ms);  // a poll after the end
    rows.push_back({std::move(input), prober.worstSince(from), bench::memoryMiB("VmHWM") - before, std::move(result),
                    worstBoundMs, memoryBoundMB});
  };
  const std::size_t hundred = 100 * kMiB;
  const std::string json = "Content-Type: application/json\r\n";

  for (const char* route : {"/api/scheduleExport", "/api/cancelSchedule", "/api/getProjectStorageReport",
                            "/api/deleteGroupName", "/api/getImportedData", "/api/exportEncryptUrl"}) {
    measure(fmt::format("100 MB JSON to {}", route), [&] {
      return outcome(post(port, route, repeated("[", "{\"a\":0}", ",", hundred / 8, "]"), json));
    });
  }
  measure("10 MB nested 5,000,000 deep to the report route", [&] {
    return outcome(post(port, "/api/getProjectStorageReport",
                        repeated("", "[", "", 5000000, std::string(5000000, ']')), json));
  });

  // What the routes do take, at its largest.
  const Json project = largestProject();
  const std::string exportText = Json{{"fileName", "site"}, {"password", kPassword}, {"data", project}}.dump();
  const std::string recordText = project.dump();
  measure(fmt::format("largest project ({:.1f} MiB) to /api/exportEncryptUrl", double(exportText.size()) / double(kMiB)),
          [&] { return outcome(post(port, "/api/exportEncryptUrl", bodyOf(exportText), json)); });
  measure(fmt::format("largest project ({:.1f} MiB) to /api/getImportedData", double(recordText.size()) / double(kMiB)),
          [&] { return outcome(post(port, "/api/getImportedData", bodyOf(recordText), json)); });
  measure("30 MB of [0,0,...] as \"data\" to /api/exportEncryptUrl", [&] {
    return outcome(post(port, "/api/exportEncryptUrl",
                        repeated("{\"fileName\":\"f\",\"password\":\"p\",\"data\":{\"a\":[", "0", ",", 15 * kMiB, "]}}"), json));
  });
  // A repeated member name inside "data": still read as it streams, the last value kept.
  double repeatedNameSeconds = 0;
  measure("30 MB: 3.9 million objects and a repeated name in \"data\"", [&] {
    const auto t0 = Clock::now();
    const Answer a = post(port, "/api/exportEncryptUrl",
                          repeated(R"({"fileName":"f","password":"p","data":{"a":[)", R"({"k":0})", ",", 3900000, R"(],"a":1}})"), json);
    repeatedNameSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return fmt::format("{} in {:.1f} s", outcome(a), repeatedNameSeconds);
  });
  measure("30 MB of one-letter entries to /api/getImportedData", [&] {
    return outcome(post(port, "/api/getImportedData", repeated("{\"bulkTemplate\":[", "\"a\"", ",", 15 * kMiB / 2, "]}"), json));
  });
  measure("15 MB of 60,000 unreadable cameras to the report route", [&] {
    const std::string device = R"({"name":"Camera","productCode":"P","model":"M","hostName":"192.0.2.1",)"
                               R"("firmwareVersion":"1","mac":"00:11:22:33:44:55","interfaceIP":"192.0.2.9","camera_status":"UnKnown"})";
    return outcome(post(port, "/api/getProjectStorageReport", repeated("[", device, ",", 60000, "]"), json));
  });

  // A 400 MB restore, streamed to the camera.
  measure("one 400 MB /api/reStore upload", [&] {
    const std::string boundary = "bench-boundary";
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"backup.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    Answer a = post(port, "/api/reStore?ipaddress=" + cameraAddress(0) + "&mac=" + cameraMac(0),
                    repeated(head, std::string(4096, 'b'), "", 100 * 1024, "\r\n--" + boundary + "--\r\n"),
                    "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
    return outcome(a) + fmt::format(", the camera read {} MiB", cameras.shared().restored.load() >> 20);
  }, 250, 200);

  auto readAll = [&] {
    std::vector<std::future<Answer>> reads;
    for (int i = 0; i < kCameras; ++i)
      reads.push_back(std::async(std::launch::async, [&, i] {
        // Not under /api/getData: the data-read queue would turn two of the five away at once.
        return get(port, "/api/getSecurityConfigData?ipaddress=" + cameraAddress(i) + "&mac=" + cameraMac(i));
      }));
    std::map<std::string, int> outcomes;
    for (auto& r : reads) ++outcomes[outcome(r.get())];
    std::string result;
    for (const auto& [text, n] : outcomes) result += (result.empty() ? "" : "; ") + fmt::format("{} x {}", n, text);
    return result;
  };
  measure("5 cameras answering a read with 250 MB each", readAll);
  cameras.shared().readReply = 4 * kMiB - 64;
  measure("5 cameras answering a read with 4 MiB each (the limit)", readAll);
  // Taken apart, 65,535 distinct keys cost what one repeated key does not: each has a place of its own.
  cameras.shared().readLines = distinctKeys;
  measure("5 cameras answering a read with 4 MiB of distinct keys", readAll, 100);
  cameras.shared().readLines = logLines;
  cameras.shared().readReply = 256 * kMiB;
  measure("a camera's 256 MiB log read", [&] {
    const Answer a = get(port, "/api/getLog?mac=" + cameraMac(0) + "&logType=infoBootLog&imageSourceId=1&selectAll=0");
    return outcome(a);
  }, 100, 1200);
  cameras.shared().readLines = oneKey;

  // Two backups that come slowly in chunks (without a length) fill no budget that small replies need:
  // five settings reads of a third camera meanwhile each answer with their values within 2 s.
  double settingsReadWorst = 0;
  int settingsReadsOk = 0;
  cameras.shared().readReply = 640;
  measure("5 settings reads beside 2 backups coming in chunks for 26 s", [&] {
    std::vector<std::future<Answer>> backups;
    for (int i = 0; i < 2; ++i)
      backups.push_back(std::async(std::launch::async, [&, i] {
        return get(port, "/api/backUp?ipaddress=" + cameraAddress(i) + "&mac=" + cameraMac(i));
      }));
    std::this_thread::sleep_for(1s);  // both backups are coming
    std::vector<std::future<std::pair<Answer, double>>> reads;
    for (int r = 0; r < 5; ++r)
      reads.push_back(std::async(std::launch::async, [&] {
        const auto t0 = Clock::now();
        Answer a = get(port, "/api/getSecurityConfigData?ipaddress=" + cameraAddress(2) + "&mac=" + cameraMac(2));
        return std::make_pair(a, std::chrono::duration<double>(Clock::now() - t0).count());
      }));
    for (auto& r : reads) {
      auto [a, took] = r.get();
      settingsReadsOk += a.status == 200 && a.body.find("Time.NTP.Server") != std::string::npos;
      settingsReadWorst = std::max(settingsReadWorst, took);
    }
    std::string backedUp;
    for (auto& b : backups) backedUp += (backedUp.empty() ? "" : ", ") + outcome(b.get());
    return fmt::format("{} of 5 reads 200 with values, slowest {:.2f} s; backups: {}", settingsReadsOk,
                       settingsReadWorst, backedUp);
  });

  // Four imports of 20 MB at once, and the template list asked for meanwhile.
  Json part = project;
  const std::size_t entry = project["deviceDetails"][0].dump().size() + 1;
  part["deviceDetails"] = Json::array();
  for (std::size_t size = part.dump().size(); size < 20 * kMiB; size += entry)
    part["deviceDetails"].push_back(project["deviceDetails"][part["deviceDetails"].size() % 10000]);
  const std::string importText = part.dump();
  double bulkConfigWorst = 0;
  measure("4 x 20 MB /api/getImportedData at once", [&] {
    std::atomic<int> running{4};
    std::vector<std::future<Answer>> imports;
    for (int i = 0; i < 4; ++i)
      imports.push_back(std::async(std::launch::async, [&] {
        Answer a = post(port, "/api/getImportedData", bodyOf(importText), json);
        --running;
        return a;
      }));
    while (running > 0) {
      const auto t0 = Clock::now();
      get(port, "/api/getBulkConfig");
      bulkConfigWorst = std::max(bulkConfigWorst, std::chrono::duration<double>(Clock::now() - t0).count());
      std::this_thread::sleep_for(20ms);
    }
    std::string result;
    for (auto& i : imports) result = outcome(i.get());
    return fmt::format("{}; /api/getBulkConfig within {:.2f} s", result, bulkConfigWorst);
  });

  int missed = 0;
  std::printf("large inputs (the program's web service on loopback; /api/getEulaStatus every 20 ms):\n");
  std::printf("  %-62s %12s %14s  %s\n", "input", "worst (ms)", "memory (MiB)", "result");
  for (const auto& r : rows) {
    const double memoryBound = r.memoryBoundMB * 1e6 / double(kMiB);
    const bool miss = r.worstMs > r.worstBoundMs || r.growthMiB > memoryBound;
    missed += miss;
    std::printf("  %-62s %12.1f %14.1f  %s%s\n", r.input.c_str(), r.worstMs, r.growthMiB, r.result.c_str(),
                miss ? "  MISSED" : "");
  }
  if (repeatedNameSeconds > 10.0) {
    ++missed;
    std::printf("  the export with a repeated name answered in %.1f s  MISSED (target 10 s)\n", repeatedNameSeconds);
  }
  if (bulkConfigWorst > 2.0) {
    ++missed;
    std::printf("  /api/getBulkConfig beside four imports: %.2f s  MISSED (target 2 s)\n", bulkConfigWorst);
  }
  if (settingsReadsOk < 5 || settingsReadWorst > 2.0) {
    ++missed;
    std::printf("  settings reads beside two slow backups: %d of 5 with values, slowest %.2f s  MISSED (target 5, 2 s)\n",
                settingsReadsOk, settingsReadWorst);
  }
  std::printf("targets missed: %d\n", missed);
  std::fflush(stdout);
  loopThread.onLoop(web->stopServer());
  return missed == 0 ? 0 : 1;
}

}  // namespace

int main() { return cvm::bench::endingTheLoop(runBenchmark()); }
