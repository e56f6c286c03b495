/*
 * Gives the benchmarks their test data, their helper processes and their readings of memory and
 * processors. Helper processes come in two kinds: startProgram launches this executable afresh
 * under a private home, while forkServing continues in a copy of the current process and is ended
 * through a pipe. The pid and descriptor from forkServing belong together and go to closeAndWait,
 * while the forked body watches its own end with stopRequested. Memory for exchanging results with
 * a forked child comes from mapShared and has to be mapped before the fork. The readings come from
 * /proc and the allocator, so they describe whole processes and not single objects.
 */
#include "support/bench_support.hpp"

// Declared outside the namespace so that it names the C library's variable; startProgram copies
// the environment from it.
extern char** environ;

#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_discovery.hpp"
#include "support/fake_download_server.hpp"
#include "util/digest.hpp"

namespace cvm::bench {

// Builds a template with its sections filled in for four sensors and sixteen streams. The
// per-number parts are objects keyed by "1", "2" and so on, not arrays, so a reader looks them up
// by text.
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
    // Each sensor has four consecutive streams and records from its first: n = 1, 2, 3, 4 gives
    // streams 1, 5, 9, 13. That ties this loop to the sixteen streams made below.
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
  // The JSON library turns a braced list into an object when every element is a pair that starts
  // with a string, and into an array otherwise. So the feature names become arrays, while the
  // "managed_features" of "new_video" becomes an object with the keys "0", "1" and "2". Changing
  // the shape of a list can silently change its type.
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

// Puts a made-up firmware image on the server with a manifest of one entry that describes it, and
// returns the image's SHA-256 so that the caller can check a download against it.
std::string publishImage(test::FakeDownloadServer& server, const std::string& pgc, const std::string& path,
                         std::size_t bytes, const std::string& version) {
  std::string image(bytes, '\0');
  // The fixed seed gives the same bytes, and so the same digest, for a given size, while random
  // content keeps the image from compressing well.
  std::mt19937_64 random(11);
  // Only whole groups of 8 bytes are filled; a remainder stays zero. An image of 20 bytes has 16
  // random ones and 4 zeros.
  for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(image.data() + i, &v, 8);
  }
  // The entry has to be complete before the image is moved into the server below, since its size
  // and digest are read from the image.
  const Json entry{{"version", version},
                   {"firmware", server.base() + path},
                   {"release_url", server.base() + "/notes.txt"},
                   {"release_url_sig", server.base() + "/notes.sig"},
                   {"release_date", "2026-11-02"},
                   {"update_size", std::int64_t(image.size())},
                   {"description", "bench"},
                   {"sha256", sha256Hex(image)}};
  server.put(path, std::move(image));
  server.publishManifest(pgc, Json::array({entry}).dump());
  return entry["sha256"].get<std::string>();
}

// Hands back the exit code of the inner run, whose output is printed in one piece once it has
// ended. When the rerun is not possible, the reason is printed and the result is 0, so a skipped
// benchmark does not count as a failure.
int rerunInOwnNamespace(std::chrono::seconds limit) {
  std::string why;
  auto ran = test::NamespaceBed::rerun({}, limit, why);
  if (!ran) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  std::fputs(ran->second.c_str(), stdout);
  return ran->first;
}

// Everything but letters, digits and - . _ ~ is percent-encoded, so a value cannot end its
// parameter early: "a b&c" becomes "a%20b%26c".
std::string queryValue(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// Reads one field of a process's status file; pid 0 means the calling process. The result is 0
// when the process or the field does not exist, so a zero may mean "not found".
double memoryMiB(const char* field, pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  const std::size_t length = std::strlen(field);
  // The colon must follow the name directly, so a name that is only the start of a longer one does
  // not match. The number parser skips the blanks and stops at the unit: "VmRSS:   2048 kB" gives
  // 2048 / 1024 = 2.0.
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return double(std::stoll(line.substr(length + 1))) / 1024.0;
  return 0;
}

// Large blocks are mapped separately and are missing from uordblks, so hblkhd is added. The fields
// of mallinfo2 are size_t, where those of mallinfo are int and wrap on big heaps.
double heapInUseMiB() {
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Writing 5 here makes the kernel set the peak resident size (VmHWM) back to the current size, so
// a later memoryMiB("VmHWM", 0) covers only what came after. The flush forces the write, so that a
// refusal shows in the result.
bool resetPeakMemory() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  return bool(refs.flush());
}

// Nothing is ever written to the pipe: the parent closing its end raises a hang-up, which poll
// reports even though only POLLIN is asked for. Only a timeout gives false; a poll error also
// counts as a stop. A wait of 0 checks without blocking, and a negative one blocks without limit.
bool stopRequested(int stopFd, std::chrono::milliseconds wait) {
  pollfd p{stopFd, POLLIN, 0};
  return ::poll(&p, 1, int(wait.count())) != 0;
}

// Pages mapped this way stay common to parent and child after a fork, so each sees the other's
// writes; ordinary memory would be copied. They start zeroed, and the caller owns the mapping.
void* mapShared(std::size_t bytes) {
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  return shared;
}

// Starts this same executable with "--program" ahead of the given arguments and returns without
// waiting. The result is the child's pid, which the caller has to wait for, or -1 if it could not
// be started.
pid_t startProgram(const std::filesystem::path& home, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extraEnv) {
  namespace fs = std::filesystem;
  std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string(), "--program"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> own{{"HOME", home.string()},
                                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                                         {"XDG_DATA_HOME", (home / ".local/share").string()},
                                         {"XDG_RUNTIME_DIR", (home / "run").string()}};
  // insert keeps keys that are already there, so extraEnv can add variables but cannot replace the
  // home and XDG directories above.
  own.insert(extraEnv.begin(), extraEnv.end());
  fs::create_directories(home / "run");
  // The XDG rules require the runtime directory to be accessible to its owner alone, whatever the
  // umask left.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e, name = entry.substr(0, entry.find('='));
    // Inherited entries that `own` sets are dropped, so no name appears twice. The display
    // variables go too, which keeps the child off the desktop session unless extraEnv names a
    // display.
    if (!own.contains(name) && name != "DISPLAY" && name != "WAYLAND_DISPLAY") env.push_back(entry);
  }
  for (const auto& [k, v] : own) env.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // These arrays point into the strings of argv and env, so neither vector may change from here
  // until the spawn. Both need the closing null pointer.
  for (auto& a : argv) cargv.push_back(a.data());
  for (auto& e : env) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  const std::string log = (home / "program.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in this order: the log must be open as descriptor 1 before 2 is
  // made a copy of it. Appending keeps the output of an earlier start in the same home.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns its error number directly, and the pid is unspecified after a failure,
  // hence the reset to -1.
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Forks a child that runs body with the read end of a pipe, and gives the parent the write end in
// stopFd. The body should return once stopRequested reports true on its descriptor.
pid_t forkServing(const std::function<void(int)>& body, int& stopFd) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[1]);
    // The child has closed its own copy of the write end by now; with that still open, it would
    // not see the hang-up when the parent closes. It leaves through _exit, so the exit handlers,
    // static destructors and unflushed output copied from the parent are not run a second time.
    body(fds[0]);
    ::_exit(0);
  }
  ::close(fds[0]);
  stopFd = fds[1];
  return pid;
}

// Closing comes first because it is the signal to stop; waiting first would block on a child that
// is itself still waiting. The wait also reaps the child.
void closeAndWait(pid_t pid, int stopFd) {
  ::close(stopFd);
  ::waitpid(pid, nullptr, 0);
}

// Restricts the calling thread to the highest-numbered processors it may use and returns a text
// for the report. Threads and processes started afterwards inherit the restriction, but threads
// already running do not, so call it early.
std::string pinToLastProcessors(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Starting from the current affinity keeps the choice within what a container or an outer
  // taskset allows.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "not pinned";
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  // With no more processors than asked for, the affinity is left as it is.
  if (int(cpus.size()) <= count) return fmt::format("all {} processors", cpus.size());
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::string list;
  // With processors 0 to 7 allowed and a count of 2, k runs over 6 and 7, and the text is
  // "processors 6,7 of 8". The total is that of the allowed processors, not of the machine.
  for (std::size_t k = cpus.size() - std::size_t(count); k < cpus.size(); ++k) {
    CPU_SET(cpus[k], &chosen);
    list += (list.empty() ? "" : ",") + std::to_string(cpus[k]);
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) return "not pinned";
  return fmt::format("processors {} of {}", list, cpus.size());
}

}  // namespace cvm::bench
