// The camera HTTP client against an ordinary web server (lighttpd) rather than our own fake camera:
// Basic, Digest MD5 and Digest SHA-256 as a third party implements them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_call_log.hpp"
#include "platform/paths.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"

// POSIX leaves it to the program to declare environ; it is handed to posix_spawn so the server
// inherits the test's environment.
extern char** environ;

namespace cvm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "cam-user";
// The password holds a blank but no colon, since the users file written below separates name and
// password with one.
constexpr const char* kPassword = "S3cret-Pa55 word";

// lighttpd from PATH, or from /usr/sbin where Debian puts it (often not on a user's PATH).
fs::path findLighttpd() {
  // getenv returns null when PATH is unset, and a std::string must not be built from null.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The extra directories come last, so a lighttpd found through PATH wins.
  path += ":/usr/sbin:/usr/local/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An unset PATH makes the list begin with ":", which yields an empty entry; joined with the
    // program name it would mean the current directory.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "lighttpd";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // An empty path tells the test to skip itself.
  return {};
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the server starts and reads it.
  std::ofstream(file, std::ios::binary) << text;
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address are stored in network byte order.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that was free a moment ago (the kernel's pick for port 0).
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(0);
  socklen_t length = sizeof address;
  // Stays 0 when bind or getsockname fails; the test asserts on that value.
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool portAnswers(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// lighttpd in the foreground (-D) as our child; stopped and reaped when the object goes.
class Lighttpd {
 public:
  Lighttpd(const fs::path& program, const fs::path& config, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads from /dev/null and so cannot wait for input from the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order they were added: descriptor 1 must already be the output file when
    // it is copied to 2, or error messages would go elsewhere.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args{program.string(), "-D", "-f", config.string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn
    // call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, zero meaning success. After a failure pid_ is
    // set back to -1, which marks that there is no child.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Lighttpd() {
    // This check matters because kill treats 0 and -1 as special: they would signal the test's own
    // process group or every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    // A signal can interrupt the wait, so it is repeated until the child is reaped and leaves no
    // zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A copy would hold the same process id, and both objects would kill and reap it.
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  // Waits until the port takes connections; false when the server ended or never got there.
  bool waitForPort(unsigned short port) {
    // 200 attempts with a 50 ms pause give the server about ten seconds.
    for (int attempt = 0; attempt < 200 && pid_ > 0; ++attempt) {
      if (portAnswers(port)) return true;
      int status;
      // WNOHANG makes this a check without waiting. It also reaps a child that has ended, so pid_
      // is cleared; the destructor must not signal an id the system may have given to another
      // process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

TEST(RealServerAuth, BasicAndDigestAgainstLighttpd) {
  auto program = findLighttpd();
  // A missing lighttpd skips the test instead of failing it.
  if (program.empty()) GTEST_SKIP() << "lighttpd is not installed (scripts/install-deps installs it)";

  test::TempHome home;
  test::LoopThread loopThread;
  struct Case {
    const char* location;
    const char* method;
    const char* algorithm;  // "" for Basic
    AuthLoggingHttpClient::Scheme scheme;
  } cases[] = {
      {"basic", "basic", "", AuthLoggingHttpClient::Scheme::basic},
      {"digest-md5", "digest", "MD5", AuthLoggingHttpClient::Scheme::digest},
      {"digest-sha256", "digest", "SHA-256", AuthLoggingHttpClient::Scheme::digest},
  };

  const fs::path dir = home.path() / "lighttpd";
  const unsigned short port = freePort();
  ASSERT_NE(port, 0);
  std::string require;
  // Each scheme gets its own directory, file and realm, so one server covers the three cases. For
  // digest-md5 the entry names the method digest, the algorithm MD5 and the realm "digest-md5
  // realm"; the Basic entry leaves the algorithm out.
  for (const auto& c : cases) {
    writeFile(dir / "docs" / c.location / "file.txt", std::string("content of ") + c.location + "\n");
    require += std::string("  \"/") + c.location + "/\" => ( \"method\" => \"" + c.method + "\", " +
               (*c.algorithm ? std::string("\"algorithm\" => \"") + c.algorithm + "\", " : "") + "\"realm\" => \"" +
               c.location + " realm\", \"require\" => \"valid-user\" ),\n";
  }
  writeFile(dir / "users", std::string(kUser) + ":" + kPassword + "\n");
  writeFile(dir / "lighttpd.conf",
            "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\n"
            "server.bind = \"127.0.0.1\"\n"
            "server.port = " + std::to_string(port) + "\n"
            "server.document-root = \"" + (dir / "docs").string() + "\"\n"
            "server.errorlog = \"" + (dir / "error.log").string() + "\"\n"
            "auth.backend = \"plain\"\n"
            "auth.backend.plain.userfile = \"" + (dir / "users").string() + "\"\n"
            "auth.require = (\n" + require + ")\n");

  // Declared after home, so the server is killed before the home that holds its files is
  // destroyed.
  Lighttpd server(program, dir / "lighttpd.conf", dir / "output.log");
  // If the server does not come up, its own output and error log explain why.
  ASSERT_TRUE(server.waitForPort(port)) << fileText(dir / "output.log") << fileText(dir / "error.log");

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const std::string url = base + c.location + "/file.txt";
    // The second request reuses the chosen scheme (for Digest: the next nonce count) with a query string,
    // which must appear in the digest's uri exactly as sent.
    auto good = loopThread.onLoop([&]() -> Task<std::vector<net::HttpResponse>> {
      // A new client for each case starts without a chosen scheme and must pick it from the
      // server's challenge.
      AuthLoggingHttpClient client(kUser, kPassword);
      std::vector<net::HttpResponse> replies;
      replies.push_back(co_await client.get(url));
      replies.push_back(co_await client.get(url + "?channel=1&view=a%20b"));
      // EXPECT is used because ASSERT contains a plain return, which a coroutine does not allow.
      EXPECT_EQ(client.chosenScheme(), c.scheme);
      client.close();
      co_return replies;
    }());
    for (const auto& reply : good) {
      EXPECT_EQ(reply.status, 200u) << reply.body;
      // The text names the location, so it also proves which directory answered.
      EXPECT_EQ(reply.body, std::string("content of ") + c.location + "\n");
    }

    auto bad = loopThread.onLoop([&]() -> Task<net::HttpResponse> {
      AuthLoggingHttpClient client(kUser, "wrong-password");
      auto reply = co_await client.get(url);
      client.close();
      co_return reply;
    }());
    // A refused login comes back as an ordinary 401 reply, not as an exception or an endless
    // retry.
    EXPECT_EQ(bad.status, 401u);
  }

  // Log writes may still be pending when the requests are done; reading sooner could miss lines.
  CameraCallLog::waitForWrites();
  const std::string log = fileText(paths::cameraCallLogDir() / "Logs.txt");
  // Finding a known URL first shows that the log was written; otherwise an empty log would pass
  // the checks below.
  EXPECT_NE(log.find(base + "digest-sha256/file.txt"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-password"), std::string::npos) << log;
  const std::string basicValue = BasicAuthClient::headerValue(kUser, kPassword);
  // The search uses just the encoded part after "Basic ", so the login would be found even if it
  // were logged without the scheme name.
  EXPECT_EQ(log.find(basicValue.substr(basicValue.find(' ') + 1)), std::string::npos) << log;
}

}  // namespace
}  // namespace cvm
