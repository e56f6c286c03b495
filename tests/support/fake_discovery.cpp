/*
 * Answers discovery probes over UDP with generated XML, and builds the small virtual network those
 * answering cameras live in. A responder keeps its state in a shared block that its receive and
 * reply coroutines also hold, so the block lasts until they have finished. A namespace thread
 * leaves the process's network first and only then runs its event loop, so work posted to it opens
 * sockets in the new namespace. A test enters the bed by running itself again inside a fresh
 * namespace; the bed then lays out its main bridge and routed subnet before cameras are attached.
 * Network setup goes through external commands, and one that fails throws.
 */
#include "support/fake_discovery.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include "platform/network_info.hpp"
#include "platform/process.hpp"

namespace cvm::test {

using asio::ip::udp;

namespace {

// Drops separators and lowercases the rest: "02:00:5E:10:00:01" becomes "02005e100001". The length
// is neither checked nor padded, so the caller must supply twelve digits for a well-formed UUID
// tail.
std::string hex12(const std::string& mac) {
  std::string out;
  for (char c : mac)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches the tag without its namespace prefix, so any prefix works:
// "<a:MessageID>uuid:7</a:MessageID>" yields "uuid:7". The 10 skips "MessageID>" itself. A missing
// tag, or text with no '<' after it, yields an empty string.
std::string relatesToOf(const std::string& probe) {
  auto at = probe.find("MessageID>");
  if (at == std::string::npos) return "";
  at += 10;
  auto end = probe.find('<', at);
  return probe.substr(at, end == std::string::npos ? 0 : end - at);
}

}  // namespace

std::string probeMatchesReply(const std::string& address, const std::string& mac, const ProbeKnobs& knobs,
                              const std::string& relatesTo) {
  // Takes precedence over the other content knobs. The text ends with three elements still open,
  // so an XML parser must reject it.
  if (knobs.malformed) return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope><SOAP-ENV:Body><d:ProbeMatches>";
  const std::string endpoint =
      knobs.endpointWithoutMac ? "urn:uuid:camera-without-mac" : "urn:uuid:1234abcd-0000-1000-8000-" + hex12(mac);
  std::string xaddrs;
  // An empty list wins over both the IPv6 and the host knob, which only take effect inside this
  // branch.
  if (!knobs.emptyXAddrs) {
    // The trailing space separates this entry from the IPv4 one appended next.
    if (knobs.ipv6XAddrFirst) xaddrs = "http://[2001:db8::5]/onvif/device_service ";
    xaddrs += "http://" + knobs.xaddrHost.value_or(address) + "/onvif/device_service";
  }
  std::string scopes = "onvif://www.onvif.org/type/video_encoder";
  if (knobs.name) scopes += " onvif://www.onvif.org/name/" + *knobs.name;
  if (knobs.hardware) scopes += " onvif://www.onvif.org/hardware/" + *knobs.hardware;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
         "<SOAP-ENV:Header><wsa:MessageID>uuid:" + hex12(mac) + "-reply</wsa:MessageID>"
         "<wsa:RelatesTo>" + relatesTo + "</wsa:RelatesTo>"
         "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
         "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action></SOAP-ENV:Header>"
         "<SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>"
         "<wsa:EndpointReference><wsa:Address>" + endpoint + "</wsa:Address></wsa:EndpointReference>"
         "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"
         "<d:Scopes>" + scopes + "</d:Scopes>"
         "<d:XAddrs>" + xaddrs + "</d:XAddrs>"
         "<d:MetadataVersion>1</d:MetadataVersion>"
         "</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// State shared by the owner and the coroutines. The socket is opened in the constructor, so the
// constructing thread's namespace is the one it stays in.
struct FakeDiscovery::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex) : sock(ex, udp::v4()) {}
  udp::socket sock;
  std::string address, mac;
  ProbeKnobs knobs;
  // Guards only the list of received datagrams, which callers may read from other threads while
  // the loop appends to it.
  mutable std::mutex mutex;
  std::vector<std::string> received;
  bool stopped = false;

  // Parameters are taken by value because the coroutine can outlive the loop iteration that
  // started it; the shared pointer keeps the socket alive during the delay.
  static Task<void> answer(std::shared_ptr<Impl> self, std::string probe, udp::endpoint to) {
    if (self->knobs.delay.count() > 0) {
      asio::steady_timer t(self->sock.get_executor(), self->knobs.delay);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    const std::string reply = probeMatchesReply(self->address, self->mac, self->knobs, relatesToOf(probe));
    // The flag is tested after the delay and before each send, so a responder stopped while
    // waiting stays silent. A count of 2 sends the identical text twice, and 0 sends nothing.
    for (int i = 0; i < self->knobs.replies && !self->stopped; ++i) {
      boost::system::error_code ec;
      self->sock.send_to(asio::buffer(reply), to, 0, ec);
    }
  }

  static Task<void> serve(std::shared_ptr<Impl> self) {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::string buffer(65536, '\0');
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n =
          co_await self->sock.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the socket in stop() makes the pending receive fail, which ends the loop here and
      // releases its hold on the shared state.
      if (ec) co_return;
      std::string probe(buffer.data(), n);
      {
        std::lock_guard lock(self->mutex);
        // Recorded before the filter below, so datagrams that get no answer are counted as well.
        self->received.push_back(probe);
      }
      // Accepts either text ending in "Probe" right before a tag, as in an action URI, or a
      // prefixed Probe element. A ProbeMatches reply contains neither, so fakes sharing the group
      // do not answer each other.
      if (probe.find("Probe<") == std::string::npos && probe.find(":Probe>") == std::string::npos) continue;
      // Started separately so that a delayed reply does not hold up the next receive.
      asio::co_spawn(self->sock.get_executor(), answer(self, std::move(probe), from), asio::detached);
    }
  }
};

FakeDiscovery::FakeDiscovery(asio::any_io_executor ex, std::string address, std::string mac, ProbeKnobs knobs)
    : impl_(std::make_shared<Impl>(ex)) {
  impl_->address = std::move(address);
  impl_->mac = std::move(mac);
  impl_->knobs = std::move(knobs);
  // Has to be set before bind to have an effect; it lets several responders in one namespace share
  // the port.
  impl_->sock.set_option(asio::socket_base::reuse_address(true));
  impl_->sock.bind(udp::endpoint(asio::ip::address_v4::any(), 3702));
  // The interface is picked by its address, so that address must already be configured in this
  // namespace or the join throws.
  impl_->sock.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"),
                                                         asio::ip::make_address_v4(impl_->address)));
  // Comes last because the loop reads the address, MAC and knobs without a lock.
  asio::co_spawn(ex, Impl::serve(impl_), asio::detached);
}

FakeDiscovery::~FakeDiscovery() { stop(); }

// Only queues the close, so the socket may still be open on return. The lambda holds its own
// reference, which lets the destructor finish first. A second call, such as the destructor's after
// an explicit stop, finds the socket closed and changes nothing.
void FakeDiscovery::stop() {
  auto impl = impl_;
  asio::post(impl->sock.get_executor(), [impl] {
    impl->stopped = true;
    boost::system::error_code ec;
    impl->sock.close(ec);
  });
}

std::size_t FakeDiscovery::probesReceived() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received.size();
}

std::vector<std::string> FakeDiscovery::probes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// ---- namespaces ----

struct NamespaceThread::Impl {
  asio::io_context context;
  // Keeps run() from returning while nothing is queued. Declared after the context because it is
  // built from it.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

// The promise carries either the thread's id or its startup error back to the constructor, which
// blocks until one arrives.
NamespaceThread::NamespaceThread() : impl_(std::make_unique<Impl>()) {
  std::promise<int> ready;
  auto tid = ready.get_future();
  impl_->thread = std::thread([this, &ready] {
    // Affects the calling thread alone, so the rest of the process keeps its network.
    if (unshare(CLONE_NEWNET) != 0) {
      ready.set_exception(std::make_exception_ptr(std::runtime_error("unshare(CLONE_NEWNET) failed")));
      return;
    }
    // The kernel's thread id, which the /proc path and ip's netns argument need; std::thread's id
    // would not do.
    ready.set_value(static_cast<int>(syscall(SYS_gettid)));
    impl_->context.run();
  });
  try {
    tid_ = tid.get();
  } catch (...) {
    // Destroying a thread that is still joinable terminates the process, and this class's
    // destructor does not run when its constructor throws.
    impl_->thread.join();
    throw;
  }
  // A new network namespace starts with its loopback interface down.
  mustRun({"nsenter", "--net=" + namespacePath(), "ip", "link", "set", "lo", "up"});
}

NamespaceThread::~NamespaceThread() {
  impl_->work.reset();
  // Releasing the guard alone would leave run() waiting for unfinished operations such as an open
  // receive; stopping abandons them so the join can complete.
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Valid only while the thread lives, since the task entry disappears with it.
std::string NamespaceThread::namespacePath() const {
  return "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(tid_) + "/ns/net";
}

// Capturing locals by reference works because get() blocks until the handler has run, and it
// rethrows what fn threw. Calling this from the namespace thread itself would wait forever, as the
// handler could not start.
void NamespaceThread::run(std::function<void()> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(impl_->context, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  f.get();
}

asio::any_io_executor NamespaceThread::executor() { return impl_->context.get_executor(); }

// Each argument is followed by a space in the message, so a failure reads like "ip link failed
// (1): ...".
void mustRun(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.timeLimit = std::chrono::seconds(20);
  auto r = runProcess(argv, options);
  if (!r.ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd + "failed (" + std::to_string(r.exitCode) + "): " + r.err + r.startError);
  }
}

namespace {

// Device and inode together identify a namespace, and stat follows the /proc link to reach them.
// The "dev:inode" format must match what the shell command in rerun() prints.
std::string netnsId(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void ipBatch(const std::string& netns, const std::vector<std::string>& lines) {
  static std::atomic<int> counter{0};
  // Process id plus counter keeps names apart between concurrent processes and between calls.
  const auto file = std::filesystem::temp_directory_path() /
                    ("cvm-bed-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".ip");
  {
    // The enclosing block closes the file, so its lines are on disk before ip reads them.
    std::ofstream out(file);
    for (const auto& l : lines) out << l << "\n";
  }
  std::vector<std::string> argv;
  // Only the network namespace is switched, so the batch file's path still resolves.
  if (!netns.empty()) argv = {"nsenter", "--net=" + netns};
  argv.insert(argv.end(), {"ip", "-batch", file.string()});
  try {
    mustRun(argv);
  } catch (...) {
    std::filesystem::remove(file);
    throw;
  }
  std::filesystem::remove(file);
}

}  // namespace

// The variable alone is not enough: it must also name the namespace this process is really in.
bool NamespaceBed::inside() {
  const char* inBed = std::getenv("CVM_NETNS_BED");
  return inBed && std::string(inBed) == netnsId("/proc/self/ns/net");
}

std::optional<std::pair<int, std::string>> NamespaceBed::rerun(const std::vector<std::string>& args,
                                                               std::chrono::seconds limit, std::string& why) {
  // A process that already carries the mark never starts another child, which rules out endless
  // re-running.
  if (std::getenv("CVM_NETNS_BED")) {
    why = "the bed's namespace is not this process's namespace";
    return std::nullopt;
  }
  ProcessOptions quick;
  quick.timeLimit = std::chrono::seconds(10);
  std::vector<std::string> unshare{"unshare", "-n"};
  // Without root, -r maps the user to root in a new user namespace, which gives the right to
  // create a network one.
  if (geteuid() != 0) unshare = {"unshare", "-rn"};
  auto probe = unshare;
  // Tries both the namespace and a veth pair, which the bed depends on; the pair vanishes with the
  // trial namespace.
  probe.insert(probe.end(), {"ip", "link", "add", "cvmprobe0", "type", "veth", "peer", "name", "cvmprobe1"});
  auto can = runProcess(probe, quick);
  if (!can.ok()) {
    why = "network namespaces cannot be made here: " + can.err + can.startError;
    return std::nullopt;
  }
  // The child marks itself with its own namespace's identity, which it checks on entry: a child that
  // somehow shares ours never runs the bed.
  std::vector<std::string> argv = unshare;
  // The second "sh" fills $0, so "$@" starts at the program's path. The link is resolved here
  // because inside the shell it would point to the shell.
  argv.insert(argv.end(), {"sh", "-c", "CVM_NETNS_BED=$(stat -L -c %d:%i /proc/self/ns/net) exec \"$@\"", "sh",
                           std::filesystem::read_symlink("/proc/self/exe").string()});
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeLimit = limit;
  options.outputLimit = std::size_t(16) << 20;
  auto r = runProcess(argv, options);
  // A run that failed although its exit code is 0 is reported as -1, so 0 always means success.
  return std::make_pair(r.ok() ? 0 : (r.exitCode == 0 ? -1 : r.exitCode), r.out + r.err);
}

NamespaceBed::Entry NamespaceBed::enter() {
  if (inside()) return {State::inside, ""};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string why;
  // Selects just the current test, so this must be called while a test is running.
  auto ran = rerun({"--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()},
                   std::chrono::minutes(10), why);
  if (!ran) return {State::unavailable, why};
  const auto& [code, output] = *ran;
  // Exit code 0 is not proof by itself: a filter that matches nothing, or a skipped test, also
  // exits with 0.
  if (code == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos) return {State::ranInChild, ""};
  if (code == 0 && output.find("[  SKIPPED ]") != std::string::npos) return {State::unavailable, "skipped inside the bed: " + output};
  return {State::ranInChild, output};
}

NamespaceBed::NamespaceBed() {
  // Runs before the first command, so a bed constructed in a namespace with real interfaces
  // changes nothing there.
  for (const auto& nic : listNetworkInterfaces())
    if (nic.name != "lo") throw std::runtime_error("refusing to run: interface " + nic.name + " was not made by the test");
  // With snooping off the bridge floods multicast to every port instead of tracking group members.
  ipBatch("", {"link set lo up", "link add cvmbr0 type bridge mcast_snooping 0", "addr add 192.0.2.1/24 dev cvmbr0",
               "link set cvmbr0 up",
               // Programs that send to the multicast group without choosing an interface find it here.
               "route add 224.0.0.0/4 dev cvmbr0"});
  routedSubnet();
}

NamespaceBed::~NamespaceBed() = default;  // the namespaces go with their threads and the process

// Needs cvmbr0 to exist. One end of the veth pair stays here as a bridge port and the other moves
// into the router.
void NamespaceBed::routedSubnet() {
  router_ = std::make_unique<NamespaceThread>();
  ipBatch("", {"link add cvmrh type veth peer name cvmrr", "link set cvmrh master cvmbr0", "link set cvmrh up",
               "link set cvmrr netns " + std::to_string(router_->tid())});
  // Follows the move because an interface loses its addresses when it changes namespace.
  ipBatch(router_->namespacePath(),
          {"addr add 192.0.2.254/24 dev cvmrr", "link set cvmrr up", "link add cvmbr1 type bridge mcast_snooping 0",
           "addr add 198.51.100.1/24 dev cvmbr1", "link set cvmbr1 up"});
  // This setting is per namespace; without it the router would not pass packets between the
  // subnets.
  mustRun({"nsenter", "--net=" + router_->namespacePath(), "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  ipBatch("", {"route add 198.51.100.0/24 via 192.0.2.254"});
}

NamespaceBed::Camera& NamespaceBed::addCamera(const std::string& address, const std::string& mac) {
  auto camera = std::make_unique<Camera>();
  camera->address = address;
  camera->thread = std::make_unique<NamespaceThread>();
  // Numbers are not reused, so interface names stay unique: the first camera gets cvmh0 and cvmc0.
  const int n = next_++;
  const std::string host = "cvmh" + std::to_string(n), inner = "cvmc" + std::to_string(n);
  camera->interfaceName = inner;
  // Any other prefix is treated as the bridge's own subnet.
  const bool routed = address.starts_with("198.51.100.");
  std::vector<std::string> pair{"link add " + host + " type veth peer name " + inner};
  if (!mac.empty()) pair.push_back("link set " + inner + " address " + mac);
  pair.push_back("link set " + inner + " netns " + std::to_string(camera->thread->tid()));
  ipBatch("", pair);
  if (routed) {
    // The routed bridge lives in the router's namespace, so this end must move there before it can
    // join.
    ipBatch("", {"link set " + host + " netns " + std::to_string(router_->tid())});
    ipBatch(router_->namespacePath(), {"link set " + host + " master cvmbr1", "link set " + host + " up"});
  } else {
    ipBatch("", {"link set " + host + " master cvmbr0", "link set " + host + " up"});
  }
  // The default route comes last because its gateway is reachable only once the address is set and
  // the link is up. It lets replies reach the other subnet.
  ipBatch(camera->thread->namespacePath(),
          {"addr add " + address + "/24 dev " + inner, "link set " + inner + " up",
           std::string("route add default via ") + (routed ? "198.51.100.1" : "192.0.2.1")});
  // The vector holds pointers, so returned references stay valid as more cameras are added.
  cameras_.push_back(std::move(camera));
  return *cameras_.back();
}

void NamespaceBed::moveCamera(Camera& camera, const std::string& address) {
  ipBatch(camera.thread->namespacePath(), {"addr del " + camera.address + "/24 dev " + camera.interfaceName,
                                           "addr add " + address + "/24 dev " + camera.interfaceName});
  // Updated only after the batch succeeded, since the next move deletes the address recorded here.
  camera.address = address;
}

}  // namespace cvm::test
