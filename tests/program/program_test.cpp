// The program as a user runs it: build/xov_linux with a temporary HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/settings/settings_store.hpp"
#include "support/body_sender.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"

extern char** environ;

namespace cvm::test {
namespace {

struct Program {
  pid_t pid = -1;
  std::filesystem::path output, errors;

  Program(const std::filesystem::path& home, std::vector<std::string> args, const std::string& name,
          const std::filesystem::path& executable = std::filesystem::path(CVM_BUILD_DIR) / "xov_linux") {
    output = home / (name + ".out");
    errors = home / (name + ".err");
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit code, or -1 when it has not ended within the time (a bound for a loaded machine, where a
  // sanitised program takes seconds to start and end).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // What it wrote to stdout, then what it wrote to stderr.
  std::string text() const { return out() + err(); }
  std::string out() const { return contents(output); }
  std::string err() const { return contents(errors); }
  static std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// The port field holds at most four digits, so a port moved with --port must be below 10000.
unsigned short freeFourDigitPort() {
  boost::asio::io_context io;
  for (unsigned short p = 9000 + ::getpid() % 900; p < 9999; ++p) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(io);
    a.open(boost::asio::ip::tcp::v4(), ec);
    a.bind({boost::asio::ip::make_address("127.0.0.1"), p}, ec);
    if (!ec) return p;
  }
  return 0;
}

// Until the program's output holds `text`, for a minute at most.
void waitForText(const Program& program, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (program.text().find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Whether the program answers within a minute.
bool waitForAnswer(unsigned short port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    try {
      if (request(port, "GET", "/api/getEulaStatus").status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Stores a free port and plain HTTP for the program to start with; returns the port.
unsigned short storePlainHttpPort() {
  const unsigned short port = freePort();
  SettingsStore::instance().writeNow("port", std::to_string(port));
  SettingsStore::instance().writeNow("http_https", "http");
  SettingsStore::resetInstance();
  return port;
}

TEST(Program, KeepsSettingsAcrossRestartsAndHandsSecondLaunchesToTheFirst) {
  TempHome home;
  const unsigned short port = storePlainHttpPort();

  {
    Program first(home.path(), {}, "first");
    ASSERT_TRUE(waitForAnswer(port)) << first.text();
    EXPECT_EQ(request(port, "GET", "/api/saveEulaStatus?status=true").status, 200);
    std::filesystem::create_directories(home.path() / "InfoKApiLogs");
    std::ofstream(home.path() / "InfoKApiLogs/Logs.txt") << "log";

    // A launch with a bad option ends before it would hand over; one with plain arguments hands over.
    Program mistyped(home.path(), {"--set", "downloadserver=https://192.0.2.7"}, "mistyped");
    EXPECT_EQ(mistyped.wait(), 2);
    Program second(home.path(), {"anything", "ü"}, "second");
    EXPECT_EQ(second.wait(), 0);
    waitForText(first, "already running");
    const std::string toast = "Corvane Camera Manager windows application is already running...";
    const std::string shown = first.text();
    ASSERT_NE(shown.find(toast), std::string::npos);
    EXPECT_EQ(shown.find(toast, shown.find(toast) + 1), std::string::npos) << shown;

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.text();
    EXPECT_FALSE(std::filesystem::exists(home.path() / "InfoKApiLogs"));
    // A normal stop cancels the background jobs (the firmware schedules' start-up wait among them) quietly.
    EXPECT_EQ(first.err().find("[error]"), std::string::npos) << first.err();
  }
  Program again(home.path(), {}, "again");
  ASSERT_TRUE(waitForAnswer(port)) << again.text();
  EXPECT_EQ(request(port, "GET", "/api/getEulaStatus").body, R"({"status":true,"eulaStatus":true})");
  ::kill(again.pid, SIGINT);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(again.err().find("[error]"), std::string::npos) << again.err();
}

TEST(Program, ConsoleFlagsMoveTheService) {
  TempHome home;
  const unsigned short first = freePort(), second = freeFourDigitPort();
  SettingsStore::instance().writeNow("port", std::to_string(first));
  SettingsStore::instance().writeNow("http_https", "https");
  SettingsStore::resetInstance();
  Program program(home.path(), {"--http", "--port", std::to_string(second)}, "flags");
  ASSERT_TRUE(waitForAnswer(second)) << program.text();
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  // Applied before the first start: the stored port was never served nor printed.
  EXPECT_EQ(program.text().find(":" + std::to_string(first)), std::string::npos) << program.text();
  EXPECT_EQ(program.text().find("https://"), std::string::npos) << program.text();
  SettingsStore::resetInstance();
  EXPECT_EQ(SettingsStore::instance().read("port"), std::to_string(second));
  EXPECT_EQ(SettingsStore::instance().read("http_https"), "http");
}

// A stop ends the program at once even while a long job runs on a pool: here a 31 MB export whose data
// names a member twice, still being decoded (minutes of work in this build).
TEST(Program, AStopDoesNotWaitForALongJob) {
  TempHome home;
  const unsigned short port = storePlainHttpPort();
  Program program(home.path(), {}, "stop");
  ASSERT_TRUE(waitForAnswer(port)) << program.text();

  std::string items;
  for (int i = 0; i < 3'900'000; ++i) items += i ? R"(,{"a":1})" : R"({"a":1})";
  const std::string body = R"({"fileName":"x","password":"p","data":{"list":[)" + items + R"(],"list":2}})";
  const std::string head = "POST /api/exportEncryptUrl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(client, std::vector{boost::asio::buffer(head), boost::asio::buffer(body)});
  // Once the program has taken the whole body, the decoding is under way.
  for (int i = 0; i < 3000; ++i) {
    int unsent = 0;
    if (::ioctl(client.native_handle(), TIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  ::kill(program.pid, SIGTERM);
  // Two seconds is the program's bound; more here for a sanitised build on a loaded machine, far less
  // than the job would take.
  EXPECT_EQ(program.wait(std::chrono::seconds(5)), 0) << program.text();
}

TEST(Program, HelpPrintsUsageAndStartsNothing) {
  TempHome home;
  Program program(home.path(), {"--help"}, "help");
  EXPECT_EQ(program.wait(), 0);
  EXPECT_TRUE(program.out().starts_with("Usage: xov_linux")) << program.text();
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/Corvane/XOV/settings.db"));
}

// A bad option ends the program at once, status 2, with the reason and the usage on stderr: nothing
// starts, so the mistake does not scroll away behind a running service.
TEST(Program, BadOptionEndsBeforeAnythingStarts) {
  TempHome home;
  const std::vector<std::string> bad[] = {{"--set", "bogus=1"}, {"--port", "80000"}, {"--verbose"}};
  for (const auto& arguments : bad) {
    Program program(home.path(), arguments, "bad");
    EXPECT_EQ(program.wait(), 2) << arguments.front();
    EXPECT_EQ(program.out(), "");
    EXPECT_TRUE(program.err().starts_with("xov_linux: ")) << program.err();
    EXPECT_NE(program.err().find("\nUsage: xov_linux"), std::string::npos) << program.err();
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/Corvane/XOV/settings.db"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "run/corvane_camera_manager.lock"));
}

// A copied or moved build loads the library that lies beside the program, never the one of the tree
// it was built in.
TEST(Program, FindsItsLibraryBesideItself) {
  namespace fs = std::filesystem;
  TempHome home;
  const fs::path copy = home.path() / "copy";
  fs::create_directories(copy);
  fs::copy_file(fs::path(CVM_BUILD_DIR) / "xov_linux", copy / "xov_linux");
  {
    Program alone(home.path(), {"--help"}, "alone", copy / "xov_linux");
    EXPECT_NE(alone.wait(), 0);
    EXPECT_NE(alone.text().find("libapp.so"), std::string::npos) << alone.text();
  }
  fs::create_symlink(fs::path(CVM_BUILD_DIR) / "libapp.so", copy / "libapp.so");
  Program beside(home.path(), {"--help"}, "beside", copy / "xov_linux");
  EXPECT_EQ(beside.wait(), 0) << beside.text();
}

// Without a single-instance lock the program does not serve beside another instance: it says so and
// ends (before, it served and a SIGTERM then hung).
TEST(Program, NoLockNoService) {
  TempHome home;
  std::filesystem::create_directories(home.path() / "run/corvane_camera_manager.lock");
  Program program(home.path(), {}, "nolock");
  EXPECT_EQ(program.wait(), 1);
  EXPECT_NE(program.text().find("no single-instance lock"), std::string::npos) << program.text();
}

// A second launch hands over before it opens the settings store, so a store it cannot read does not
// keep the first instance from showing itself.
TEST(Program, SecondLaunchHandsOverWhateverTheStore) {
  TempHome home;
  const unsigned short port = storePlainHttpPort();
  Program first(home.path(), {}, "first");
  ASSERT_TRUE(waitForAnswer(port)) << first.text();
  auto db = home.path() / ".config/Corvane/XOV/settings.db";
  std::filesystem::rename(db, home.path() / "settings.db.saved");
  std::ofstream(db, std::ios::trunc) << std::string(8192, 'x');
  Program second(home.path(), {}, "second");
  EXPECT_EQ(second.wait(), 0) << second.text();
  waitForText(first, "already running");
  EXPECT_NE(first.text().find("already running"), std::string::npos) << first.text();
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.text();
}

TEST(Program, DamagedSettingsStoreIsReportedAtStart) {
  TempHome home;
  SettingsStore::instance().writeNow("port", "1");
  SettingsStore::resetInstance();
  auto db = home.path() / ".config/Corvane/XOV/settings.db";
  std::filesystem::remove(home.path() / ".config/Corvane/XOV/settings.db-wal");
  std::ofstream(db, std::ios::trunc) << std::string(8192, 'x');
  Program program(home.path(), {}, "damaged");
  EXPECT_EQ(program.wait(), 1);
  EXPECT_NE(program.text().find("cannot start: Settings store"), std::string::npos) << program.text();
}

// Uploads on a small disk that the settings store shares: refused at their head when they cannot fit,
// stopped when the disk fills while one arrives; either way nothing of them stays and the settings
// store keeps working. The program runs in a mount namespace of its own with its home on a tmpfs.
TEST(Program, UploadsOnAFullDiskSayWhyAndLeaveTheStoreWorking) {
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "needs a mount namespace";
  TempHome home;
  const unsigned short port = storePlainHttpPort();
  const std::filesystem::path stage = home.path().string() + ".stage";
  const std::string script =
      "set -e; cp -a \"$1/.\" \"$2/\"; mount -t tmpfs -o size=128m tmpfs \"$1\"; cp -a \"$2/.\" \"$1/\"; exec \"$3\"";
  std::filesystem::create_directories(stage);
  Program program(home.path(),
                  {"-m", "sh", "-c", script, "sh", home.path().string(), stage.string(),
                   (std::filesystem::path(CVM_BUILD_DIR) / "xov_linux").string()},
                  "tmpfs", "/usr/bin/unshare");
  ASSERT_TRUE(waitForAnswer(port)) << program.text();
  // The program's own view of its uploads folder, on the tmpfs.
  const std::filesystem::path uploads =
      "/proc/" + std::to_string(program.pid) + "/root" + home.path().string() + "/.local/share/Corvane/XOV/uploads";

  constexpr std::uint64_t kBody = 200'000'000;
  const std::string head = "POST /api/upload?ipaddress=192.0.2.1&mac=02:00:00:AB:CD:EF HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: multipart/form-data; boundary=b\r\n";
  const std::string filePart = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.tar\"\r\n\r\n";
  const EarlyReply declared =
      sendWhileReading(port, head + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n", bodyOf(filePart, kBody));
  RawReply reply = parseReply(declared.text);
  EXPECT_EQ(reply.status, 507) << declared.text;
  EXPECT_TRUE(reply.body.starts_with("Not enough disk space for the upload: ")) << reply.body;
  EXPECT_LT(declared.sentBeforeReply, std::uint64_t(32) << 20);

  // Without a declared length the disk fills while the body arrives.
  auto piece = bodyOf(filePart, kBody);
  bool ended = false;
  auto chunked = [&]() -> std::string {
    if (ended) return "";
    std::string bytes = piece();
    if (bytes.empty()) {
      ended = true;
      return "0\r\n\r\n";
    }
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
  };
  const EarlyReply filled = sendWhileReading(port, head + "Transfer-Encoding: chunked\r\n\r\n", chunked);
  reply = parseReply(filled.text);
  EXPECT_EQ(reply.status, 507) << filled.text;
  EXPECT_EQ(reply.body, "Cannot write the upload file: No space left on device");
  EXPECT_LT(filled.sent, kBody);
  EXPECT_TRUE(std::filesystem::is_empty(uploads));

  EXPECT_EQ(request(port, "GET", "/api/saveEulaStatus?status=true").status, 200);
  EXPECT_EQ(request(port, "GET", "/api/getEulaStatus").body, R"({"status":true,"eulaStatus":true})");
  std::filesystem::remove_all(stage);
}

// Started with a desktop session's soft limit of 1024 open files, the program runs with the hard limit.
TEST(Program, RaisesItsOpenFileLimitToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  TempHome home;
  const unsigned short port = storePlainHttpPort();
  rlimit low = old;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Program program(home.path(), {}, "limits");
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(waitForAnswer(port)) << program.text();
  std::ifstream in("/proc/" + std::to_string(program.pid) + "/limits");
  std::string line, soft, hard;
  while (std::getline(in, line))
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      fields >> soft >> hard;
    }
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(soft, old.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(old.rlim_max));
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace cvm::test
