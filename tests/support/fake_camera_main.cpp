// build/fake_camera: the tests' fake camera as a program, for trying the application by hand.
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"

namespace {

constexpr const char* kHelp = R"(Usage: fake_camera [options]

A fake kAPI camera on a loopback address: /kAPI/element.cgi answers from a key=value store
(action=read / explain with group prefixes, action=update stores and echoes), other paths give a
canned reply or 404. Runs until interrupted. Prints the URLs it listens on.

  --address ADDR          loopback address to listen on (default 127.0.0.1; 127.0.0.0/8 or ::1 only)
  --http-port N           HTTP port (default 8080; 0 picks a free one)
  --https-port N          also serve HTTPS on this port, with a certificate made at start
  --no-http               serve HTTPS only
  --auth MODE             none | basic | digest | both | both-separate | unsupported | no-challenge
                          (both: "Basic ..., Digest ..." in one header; both-separate: two headers)
  --algorithm NAME        Digest algorithm: MD5 (default), MD5-sess, SHA-256, SHA-256-sess, or
                          "unnamed" to leave it out of the challenge
  --qop VALUE             Digest qop: auth (default), auth-int, "auth,auth-int", or "none"
  --no-opaque             Digest challenge without opaque
  --realm TEXT            realm of the challenges (default FakeCamera)
  --user NAME:PASSWORD    a user (repeatable; the first one replaces the default admin:vorpy)
  --set KEY=VALUE         an element of the store (repeatable), e.g. --set Time.NTP.Enabled=1
  --valid KEY=TEXT        the ".Valid" line that action=explain gives for KEY
  --canned PATH=BODY      200 text reply for PATH (repeatable)
  --fault PATH:KNOBS      fault knobs for PATH, comma separated: status=N, body=TEXT,
                          content-type=TYPE, delay-ms=N, hang, drop, non-utf8
                          e.g. --fault /kAPI/element.cgi:body=Error 400
  --onvif                 also serve the ONVIF device, media and imaging services under /onvif/
                          (the device service is http://ADDR:HTTP-PORT/onvif/device_service; the
                          ONVIF login is the first --user)
  --onvif-clock-skew S    the camera's clock runs S seconds ahead (negative: behind)
  --onvif-two-interfaces  GetNetworkInterfaces lists two interfaces
  --onvif-media2          offer the media 2.0 service too
  --onvif-services-fault  answer GetServices with a SOAP fault (clients fall back to GetCapabilities)
  --onvif-omit NAME       leave the element NAME out of every reply (repeatable)
  --help                  this text
)";

// Accepts only a string that is a decimal number from end to end. Empty text, "-1", "80x" and
// values too large for the type give false.
bool number(const std::string& s, unsigned long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Prints to the error stream and exits with status 2. Since it does not return, callers go on
// after it as if the check had passed.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "fake_camera: " << message << "\n(--help lists the options)\n";
  std::exit(2);
}

// Splits the text at commas and each knob at its first "=", so a body may contain "=" but no
// comma. "status=503,delay-ms=200" sets both fields. When a knob is repeated, the last one counts.
cvm::test::Fault parseFault(const std::string& knobs) {
  cvm::test::Fault f;
  std::size_t at = 0;
  while (at <= knobs.size()) {
    auto comma = knobs.find(',', at);
    std::string knob = knobs.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // Moving past the end after the last knob stops the loop. A trailing comma leaves one more,
    // empty knob, which is refused as unknown.
    at = comma == std::string::npos ? knobs.size() + 1 : comma + 1;
    auto eq = knob.find('=');
    std::string name = knob.substr(0, eq), value = eq == std::string::npos ? "" : knob.substr(eq + 1);
    unsigned long n = 0;
    // A status or delay-ms whose value is not a number matches no branch and ends in the failure
    // at the bottom of the chain.
    if (name == "status" && number(value, n)) f.status = static_cast<unsigned>(n);
    else if (name == "body") f.body = value;
    else if (name == "content-type") f.contentType = value;
    else if (name == "delay-ms" && number(value, n)) f.delay = std::chrono::milliseconds(n);
    else if (name == "hang") f.hang = true;
    else if (name == "drop") f.drop = true;
    else if (name == "non-utf8") f.body = std::string("caf\xe9 \xff\xfe\n");
    else fail("unknown fault knob: " + knob);
  }
  return f;
}

}  // namespace

// Runs in three stages: read all options into local variables, set up the camera and open its
// ports, then run the loop until a signal arrives. As the camera is made only after the options
// are read, their order on the command line matters little; a wrong option ends the program before
// a port is opened.
int main(int argc, char** argv) {
  using namespace cvm::test;
  std::vector<std::string> args(argv + 1, argv + argc);
  FakeCameraOptions options;
  std::string address = "127.0.0.1";
  unsigned long httpPort = 8080;
  // Empty means no HTTPS at all, which differs from 0, a request for any free port.
  std::optional<unsigned long> httpsPort;
  bool http = true, usersGiven = false, onvif = false, twoInterfaces = false, media2 = false,
       servicesFault = false;
  long clockSkew = 0;
  // Starts out equal to the default user of FakeCameraOptions, so that both logins agree when no
  // --user is given.
  std::pair<std::string, std::string> onvifLogin{"admin", "vorpy"};
  std::vector<std::string> omitted;
  std::vector<std::pair<std::string, std::string>> sets, valids, canned;
  std::vector<std::pair<std::string, Fault>> faults;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument and moves i past it, so the loop does not read it as an option.
    // The reference a still names the option itself, which the error messages rely on.
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) fail(a + " needs a value");
      return args[++i];
    };
    // Cuts at the first separator only, so the rest may contain it again: "admin:a:b" gives the
    // user admin with the password a:b.
    auto split = [&](const std::string& v, char sep) {
      auto at = v.find(sep);
      if (at == std::string::npos) fail(a + " expects " + std::string(1, sep) + " in " + v);
      return std::make_pair(v.substr(0, at), v.substr(at + 1));
    };
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--address") {
      address = next();
    } else if (a == "--http-port") {
      if (!number(next(), httpPort) || httpPort > 65535) fail("bad port");
    } else if (a == "--https-port") {
      unsigned long p = 0;
      if (!number(next(), p) || p > 65535) fail("bad port");
      httpsPort = p;
    } else if (a == "--no-http") {
      http = false;
    } else if (a == "--auth") {
      std::string m = next();
      if (m == "none") options.auth = FakeAuth::none;
      else if (m == "basic") options.auth = FakeAuth::basic;
      else if (m == "digest") options.auth = FakeAuth::digest;
      else if (m == "both") options.auth = FakeAuth::basicAndDigest;
      else if (m == "both-separate") options.auth = FakeAuth::basicAndDigest, options.separateChallengeHeaders = true;
      else if (m == "unsupported") options.auth = FakeAuth::unsupported;
      else if (m == "no-challenge") options.auth = FakeAuth::noChallenge;
      else fail("unknown auth mode: " + m);
    } else if (a == "--algorithm") {
      std::string v = next();
      // An empty name leaves the algorithm out of the challenge, and the camera then expects MD5
      // from a client that names none.
      options.digest.algorithm = v == "unnamed" ? "" : v;
    } else if (a == "--qop") {
      std::string v = next();
      options.digest.qop = v == "none" ? "" : v;
    } else if (a == "--no-opaque") {
      options.digest.opaque = false;
    } else if (a == "--realm") {
      options.digest.realm = next();
    } else if (a == "--user") {
      auto [u, p] = split(next(), ':');
      // The first --user removes the built-in user and becomes the ONVIF login. Later ones are
      // only added to the camera's table, or replace the password of a name already there.
      if (!usersGiven) options.users.clear(), onvifLogin = {u, p};
      usersGiven = true;
      options.users[u] = p;
    } else if (a == "--set") {
      sets.push_back(split(next(), '='));
    } else if (a == "--valid") {
      valids.push_back(split(next(), '='));
    } else if (a == "--canned") {
      canned.push_back(split(next(), '='));
    } else if (a == "--fault") {
      auto [path, knobs] = split(next(), ':');
      faults.emplace_back(path, parseFault(knobs));
    } else if (a == "--onvif") {
      onvif = true;
    } else if (a == "--onvif-clock-skew") {
      try {
        // std::stol throws on text without a number and on overflow; both end in the message
        // below. A leading minus is accepted and puts the clock behind.
        clockSkew = std::stol(next());
      } catch (const std::exception&) {
        fail("bad clock skew");
      }
    } else if (a == "--onvif-two-interfaces") {
      twoInterfaces = true;
    } else if (a == "--onvif-media2") {
      media2 = true;
    } else if (a == "--onvif-services-fault") {
      servicesFault = true;
    } else if (a == "--onvif-omit") {
      omitted.push_back(next());
    } else {
      fail("unknown option: " + a);
    }
  }
  // Tested as text: either exactly "::1" or anything that starts with "127.". A malformed address
  // such as "127.x" passes here and is left to the listen call.
  if (address != "::1" && address.rfind("127.", 0) != 0) fail("the fake camera listens on loopback addresses only");
  if (!http && !httpsPort) fail("nothing to serve: --no-http without --https-port");

  FakeCamera camera(options, cvm::loop().get_executor());
  // The store, canned replies and faults are filled in before a port opens, so the first request
  // already sees them.
  for (auto& [k, v] : sets) camera.set(k, v);
  for (auto& [k, v] : valids) camera.setValid(k, v);
  for (auto& [p, b] : canned) camera.setCanned(p, cvm::Reply::text(200, b, "text/plain"));
  for (auto& [p, f] : faults) camera.setFault(p, f);
  try {
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
    // becomes "[::1]".
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    if (http) {
      // The cast loses nothing, because the option parser refused values above 65535. The line
      // below prints the port really in use, which matters when 0 was asked for.
      camera.listenHttp(address, static_cast<unsigned short>(httpPort));
      std::cout << "fake_camera listening on http://" << host << ":" << camera.httpPort() << "\n";
    }
    if (httpsPort) {
      camera.listenHttps(address, static_cast<unsigned short>(*httpsPort));
      std::cout << "fake_camera listening on https://" << host << ":" << camera.httpsPort() << "\n";
    }
  } catch (const std::exception& e) {
    fail(std::string("cannot listen: ") + e.what());
  }
  // Declared after the camera it is built on, so it is destroyed before it.
  std::unique_ptr<FakeOnvif> onvifService;
  if (onvif) {
    if (!http) fail("--onvif needs the HTTP port");
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    // Needs the real port number, so this has to come after listenHttp(); with --http-port 0 the
    // number is not known earlier.
    onvifService = std::make_unique<FakeOnvif>(camera, host + ":" + std::to_string(camera.httpPort()));
    onvifService->setUser(onvifLogin.first, onvifLogin.second);
    onvifService->setClockSkew(std::chrono::seconds(clockSkew));
    onvifService->setTwoInterfaces(twoInterfaces);
    onvifService->setMedia2(media2);
    onvifService->setFaultOnGetServices(servicesFault);
    for (const auto& name : omitted) onvifService->omit(name);
    std::cout << "ONVIF device service at " << onvifService->deviceServiceAddress() << "\n";
  }
  // The loop below blocks until the program ends. Without the flush the URLs could stay in the
  // buffer when the output goes to a pipe or a file.
  std::cout.flush();

  boost::asio::signal_set signals(cvm::loop(), SIGINT, SIGTERM);
  // The pending wait also gives the loop work to do, so run() does not return while no signal has
  // come.
  signals.async_wait([&](auto, int) {
    // stop() is a coroutine that needs the running loop, so the loop is stopped only from its
    // completion handler. That happens even when stop() failed, as the exception is ignored.
    cvm::asio::co_spawn(cvm::loop(), camera.stop(), [](std::exception_ptr) { cvm::loop().stop(); });
  });
  cvm::loop().run();
  return 0;
}
