// Descriptors under load: the program, started with a desktop session's soft limit of 1024 open
// files, runs five address lists of 249 hosts that accept and never answer and a sixth list of the same
// hosts plus one camera, all at once, while /api/getEulaStatus is asked all along. The hosts and the
// camera run in a child process on 127.88.x.y; the program is this benchmark started again with
// --program. Everything stays on loopback.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "app/application.hpp"
#include "support/bench_support.hpp"
#include "support/fake_camera.hpp"
#include "support/raw_http.hpp"
#include "util/json.hpp"

namespace {

using namespace cvm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Five lists of 249 addresses and one of 250 make 1495 targets, more than the 1024 descriptors of
// the soft limit if each had a connection open at once.
constexpr int kSilentHosts = 249, kLists = 6;
const std::string kCamera = "127.88.1.1";
std::string silentAddress(int i) { return "127.88.0." + std::to_string(i + 1); }

struct Hosts {
  std::atomic<int> ready{0};  // 1 serving, -1 failed
  std::atomic<int> open{0};   // connections accepted and not yet closed by the program
};

// The child: the silent hosts on one thread (poll), the camera on an io_context of its own.
void serveHosts(Hosts& shared, int stopFd) {
  asio::io_context io;
  test::FakeCamera camera({}, io.get_executor());
  for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
           {"Network.MacAddress", "02:00:00:00:88:01"}, {"System.FriendlyName", "cam"},
           {"System.ProductCode", "PC"}, {"Network.IPv4.IPAddress", kCamera}})
    camera.set(k, v);
  // The order of entries matters: the stop descriptor first, then the listeners, then the accepted
  // connections. The loops below tell them apart by index alone.
  std::vector<pollfd> fds{{stopFd, POLLIN, 0}};
  try {
    camera.listenHttps(kCamera, 443);
    for (int i = 0; i < kSilentHosts; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(443);
      ::inet_pton(AF_INET, silentAddress(i).c_str(), &a.sin_addr);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4096) != 0)
        throw std::runtime_error("cannot listen on " + silentAddress(i));
      fds.push_back({s, POLLIN, 0});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hosts: %s\n", e.what());
    shared.ready = -1;
    return;
  }
  // This process holds the listeners plus each accepted connection, up to 6 * 249 = 1494 for the
  // lists, so it raises its soft limit to the hard one. It runs after the fork, so the benchmark's
  // own limit stays as it was.
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  std::thread cameraThread([&io] {
    // Without the guard, run() could return as soon as the camera had nothing pending.
    auto work = asio::make_work_guard(io);
    io.run();
  });
  shared.ready = 1;
  // Counts the stop descriptor too: 1 + 249 = 250, so entries 1 to 249 listen and those from 250
  // on are connections.
  const std::size_t listeners = fds.size();
  char sink[4096];
  for (;;) {
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    // Any event ends the loop, including the hang-up that poll reports without being asked for it.
    if (fds[0].revents) break;
    // Each backlog is drained until accept4 fails, which the non-blocking listener does once it is
    // empty. New entries start with no events, so the loop below passes over them until the next
    // poll.
    for (std::size_t i = 1; i < listeners; ++i)
      if (fds[i].revents & POLLIN)
        for (int c; (c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          fds.push_back({c, POLLIN, 0});
          ++shared.open;
        }
    // No increment here: removing an entry moves the last one into its place, and that one must be
    // looked at under the same index.
    for (std::size_t i = listeners; i < fds.size();) {
      bool gone = false;
      if (fds[i].revents) {
        // What arrives is read and dropped, never answered. Zero bytes mean that the peer closed;
        // an error such as a reset counts as closed too, while EAGAIN and EINTR leave the
        // connection in place.
        const ssize_t n = ::recv(fds[i].fd, sink, sizeof sink, 0);
        gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (!gone) {
        ++i;
        continue;
      }
      ::close(fds[i].fd);
      fds[i] = fds.back();
      fds.pop_back();
      --shared.open;
    }
  }
  // The camera is stopped on its own io_context while that still runs. Only then does io.stop()
  // end run() in spite of the work guard, which lets the join return.
  asio::co_spawn(io, camera.stop(), [&io](std::exception_ptr) { io.stop(); });
  cameraThread.join();
}

// Started as a desktop session starts it: with a soft limit of 1024 open files.
pid_t startProgram(const fs::path& home, unsigned short port) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // A child inherits the limits in force when it is started, so the soft one is lowered just for
  // the start and put back afterwards. The hard limit is left alone, and the soft one may not
  // exceed it, hence the min.
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(1024, old.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &low);
  const pid_t pid = bench::startProgram(home, {"--port", std::to_string(port), "--http"});
  ::setrlimit(RLIMIT_NOFILE, &old);
  return pid;
}

// Counts the entries of the process's fd directory in /proc. If that can't be read, the count so
// far is returned, which is 0 for a process that is gone.
int descriptorsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

test::RawReply get(unsigned short port, const std::string& target, std::chrono::milliseconds timeout) {
  const std::string text = test::rawExchange(
      "127.0.0.1", port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", timeout);
  return test::parseReply(text);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
const char* missed(bool over) { return over ? "  MISSED" : ""; }

// Sets up the hosts, then the program, takes a descriptor count at rest, applies the load, waits
// and counts again. The result is the exit code: 0 when no target was missed, otherwise 1.
int run() {
  bench::ForkedChild<Hosts> hosts(serveHosts);
  for (auto until = Clock::now() + 30s; hosts.shared().ready == 0 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  // Covers both a reported failure (-1) and a child still at 0 after 30 s.
  if (hosts.shared().ready != 1) {
    std::printf("connection budget: the hosts could not be set up\ntargets missed: 1\n");
    return 1;
  }
  const fs::path home = fs::temp_directory_path() / ("cvm-budget-" + std::to_string(::getpid()));
  fs::create_directories(home);
  // The port option takes at most four digits.
  unsigned short port = 0;
  // Starts at a port that depends on the process id, e.g. 12345 % 900 = 645 gives 9645, and goes
  // up to 9998 until a bind succeeds. The acceptor closes at the end of each pass, which frees the
  // port for the program.
  for (unsigned short p = static_cast<unsigned short>(9000 + ::getpid() % 900); p < 9999 && !port; ++p) {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4(), ec);
    a.bind({asio::ip::make_address("127.0.0.1"), p}, ec);
    if (!ec) port = p;
  }
  const pid_t program = startProgram(home, port);
  bool ready = false;
  // A refused connection throws while the program is still starting; that counts as not ready, and
  // the next try follows 20 ms later.
  for (auto until = Clock::now() + 60s; !ready && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    try {
      ready = get(port, "/api/getEulaStatus", 2s).status == 200;
    } catch (const std::exception&) {
    }
  }
  int failures = 0;
  if (!ready) {
    std::printf("connection budget: the program did not start\ntargets missed: 1\n");
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const int before = descriptorsOf(program);

  std::string silentList;
  for (int i = 0; i < kSilentHosts; ++i) {
    if (i) silentList += ',';
    silentList += silentAddress(i);
  }
  const std::string tail = "&username=admin&password=vorpy&is_back=0&selectedProtocol=&httpPort=80&httpsPort=443";
  // Sized before the threads start, so that each thread writes only its own element and no lock is
  // needed. A status left at 0 marks a list whose request threw.
  std::vector<std::string> answers(kLists);
  std::vector<int> statuses(kLists);
  // Starts at the full count rather than counting up, so the loop below can't see 0 before the
  // threads have begun.
  std::atomic<int> running{kLists};
  std::vector<std::thread> lists;
  const auto start = Clock::now();
  for (int l = 0; l < kLists; ++l)
    lists.emplace_back([&, l] {
      const std::string list = silentList + (l == kLists - 1 ? "," + kCamera : "");
      try {
        auto r = get(port, "/api/getPrerequisiteDeviceDiscover?networkType=Manual_Search&iplist=" + list + tail, 180s);
        statuses[l] = r.status;
        answers[l] = r.body;
      } catch (const std::exception& e) {
        answers[l] = e.what();
      }
      --running;
    });
  // The service asked all along, one request after another.
  double worstEula = 0, worstAt = 0;
  int eulaFailed = 0, eulaAsked = 0;
  int mostDescriptors = before;
  // Descriptors are sampled once per request, so the peak is the highest of these samples. A
  // failed request's time counts towards the worst as well.
  while (running > 0) {
    const auto t0 = Clock::now();
    try {
      if (get(port, "/api/getEulaStatus", 30s).status != 200) ++eulaFailed;
    } catch (const std::exception&) {
      ++eulaFailed;
    }
    if (ms(Clock::now() - t0) > worstEula) {
      worstEula = ms(Clock::now() - t0);
      worstAt = ms(t0 - start) / 1000;
    }
    ++eulaAsked;
    mostDescriptors = std::max(mostDescriptors, descriptorsOf(program));
    std::this_thread::sleep_for(20ms);
  }
  const double listsSeconds = ms(Clock::now() - start) / 1000;
  for (auto& t : lists) t.join();
  std::this_thread::sleep_for(5s);
  const int openAfter = hosts.shared().open;
  const int after = descriptorsOf(program);

  bool cameraFound = false;
  // Parsing with exceptions off turns an error text into a discarded value, which is no array, so
  // the camera then counts as not found.
  const Json found = Json::parse(answers[kLists - 1], nullptr, false);
  if (found.is_array())
    for (const auto& c : found) cameraFound = cameraFound || c.value("ipAddress", "") == kCamera;
  int listsOk = 0;
  for (int s : statuses) listsOk += s == 200;

  std::printf("\n%-72s %s\n", "connection budget: 5 lists of 249 silent hosts + 1 with a camera, soft limit 1024", "");
  std::printf("  lists answered 200: %d of %d in %.1f s; descriptors before %d, most %d\n", listsOk, kLists,
              listsSeconds, before, mostDescriptors);
  std::printf("  the sixth list finds the camera: %s%s\n", cameraFound ? "yes" : "no", missed(!cameraFound));
  failures += !cameraFound;
  std::printf("  /api/getEulaStatus worst: %.0f ms (asked at %.1f s) of %d asked, %d failed (target 250 ms, none failed)%s\n",
              worstEula, worstAt, eulaAsked, eulaFailed, missed(worstEula > 250 || eulaFailed > 0));
  // The || is evaluated before the +=, so a slow answer and failed requests together still add one
  // missed target.
  failures += worstEula > 250 || eulaFailed > 0;
  std::printf("  5 s after: connections to the hosts %d (target <= 10)%s\n", openAfter, missed(openAfter > 10));
  failures += openAfter > 10;
  std::printf("  5 s after: descriptors %d, %+d from before (target within 30)%s\n", after, after - before,
              missed(after - before > 30));
  // Only growth counts: from 40 before, 70 after still passes and 71 misses.
  failures += after - before > 30;
  std::printf("targets missed: %d\n", failures);

  ::kill(program, SIGTERM);
  // waitpid has no timeout, so it is polled to give the program up to 10 s to end after SIGTERM.
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    if (::waitpid(program, nullptr, WNOHANG) == program) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, WNOHANG);
  std::error_code ec;
  fs::remove_all(home, ec);
  return failures == 0 ? 0 : 1;
}

}  // namespace

// The --program case must come first, since otherwise the started program would run the whole
// benchmark again. The application gets only the arguments after that flag.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--program")
    return cvm::runApplication(std::vector<std::string>(argv + 2, argv + argc));
  return run();
}
