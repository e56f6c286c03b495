#pragma once
// The WS-Discovery side of the fake camera: answers Probes on UDP 3702 (the multicast group and
// unicast) with a ProbeMatch, and a private test bed of network namespaces to run cameras in.
//
// Knobs per camera: a late reply, two replies, malformed XML, an endpoint without a MAC, empty
// XAddrs, an IPv6 XAddr first, another host in XAddrs, name and hardware scopes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/runtime.hpp"

namespace cvm::test {

struct ProbeKnobs {
  std::chrono::milliseconds delay{0};
  int replies = 1;
  bool malformed = false;
  bool endpointWithoutMac = false;
  bool emptyXAddrs = false;
  bool ipv6XAddrFirst = false;
  std::optional<std::string> xaddrHost;  // the host written in XAddrs in place of the camera's address
  std::optional<std::string> name, hardware;
};

// The ProbeMatches envelope a camera at `address` with `mac` (12 hex digits, any separators) sends.
std::string probeMatchesReply(const std::string& address, const std::string& mac, const ProbeKnobs& knobs,
                              const std::string& relatesTo);

class FakeDiscovery {
 public:
  // Binds 0.0.0.0:3702 and joins 239.255.255.250 on `address`. Call on a thread of `ex`'s
  // namespace: the socket belongs to the namespace it is made in.
  FakeDiscovery(asio::any_io_executor ex, std::string address, std::string mac, ProbeKnobs knobs = {});
  ~FakeDiscovery();
  void stop();
  std::size_t probesReceived() const;
  std::vector<std::string> probes() const;  // every datagram received

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A thread in a network namespace of its own, running an event loop. Sockets made by run() belong
// to that namespace.
class NamespaceThread {
 public:
  NamespaceThread();
  ~NamespaceThread();
  // "/proc/<pid>/task/<tid>/ns/net": for `nsenter --net=` and `ip link set ... netns`.
  std::string namespacePath() const;
  int tid() const { return tid_; }
  // Runs fn on the thread and waits.
  void run(std::function<void()> fn);
  asio::any_io_executor executor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int tid_ = 0;
};

// The bed: the test process in a network namespace of its own (re-run there when needed), a bridge
// "cvmbr0" at 192.0.2.1/24 and, behind a router namespace at 192.0.2.254, the routed subnet
// 198.51.100.0/24. Cameras are namespaces on either subnet.
class NamespaceBed {
 public:
  // inside: this process runs in the namespace made for it, the test goes on. ranInChild: the test
  // re-ran itself in a fresh namespace; text is its output when it failed, else empty. unavailable:
  // no namespace can be made here; text says why.
  enum class State { inside, ranInChild, unavailable };
  struct Entry {
    State state;
    std::string text;
  };
  static Entry enter();
  // Whether this process runs in the namespace that rerun() made for it.
  static bool inside();
  // Runs this program again with `args` in a fresh network namespace and waits (at most `limit`);
  // none when no namespace can be made here (`why` says why).
  static std::optional<std::pair<int, std::string>> rerun(const std::vector<std::string>& args,
                                                          std::chrono::seconds limit, std::string& why);

  NamespaceBed();  // throws std::runtime_error when the namespace holds an interface it did not make
  ~NamespaceBed();

  struct Camera {
    std::string address;
    std::string interfaceName;  // the camera's end of its link, inside its namespace
    std::unique_ptr<NamespaceThread> thread;
  };
  // A camera namespace with `address` (on 192.0.2.0/24 or 198.51.100.0/24) whose interface has the
  // link-layer address `mac` ("02:00:..."; empty: the system's choice).
  Camera& addCamera(const std::string& address, const std::string& mac = "");
  std::vector<std::unique_ptr<Camera>>& cameras() { return cameras_; }
  // Gives the camera `address` (same subnet) in place of its current one, as a camera does when it
  // takes a new address.
  static void moveCamera(Camera& camera, const std::string& address);

 private:
  void routedSubnet();
  std::unique_ptr<NamespaceThread> router_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  int next_ = 0;
};

// The start of a test that needs the bed.
#define CVM_ENTER_NAMESPACE_BED()                                                      \
  do {                                                                                 \
    auto bedEntry = ::cvm::test::NamespaceBed::enter();                                \
    if (bedEntry.state == ::cvm::test::NamespaceBed::State::unavailable)               \
      GTEST_SKIP() << bedEntry.text;                                                   \
    if (bedEntry.state == ::cvm::test::NamespaceBed::State::ranInChild) {              \
      EXPECT_EQ(bedEntry.text, "") << "the test failed in its own network namespace"; \
      return;                                                                          \
    }                                                                                  \
  } while (0)

// Runs a command with a time limit; throws with its error output when it fails.
void mustRun(const std::vector<std::string>& argv);

}  // namespace cvm::test
