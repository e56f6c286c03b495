// Renewal of the camera certificates that this installation's root issued, against the fake camera
// and the real openssl program.
#include <sys/stat.h>

#include <fstream>

#include "core/server/tls_bootstrap.hpp"
#include "core/settings/preference_helper.hpp"
#include "maintenance/certificate_manager.hpp"
#include "maintenance/maintenance_fixture.hpp"
#include "platform/process.hpp"

namespace cvm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected text fails instead of the helper throwing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the text is on disk before a following openssl run reads it.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Keeps both markers in the result: between("xAyBz", "A", "B") finds 1 and 3 and returns "AyB". If
// either marker is missing, the result is empty.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  auto a = text.find(from);
  if (a == std::string::npos) return {};
  auto b = text.find(to, a);
  return b == std::string::npos ? std::string() : text.substr(a, b + to.size() - a);
}

// A camera's certificate page: "read" answers the installed certificate, "create" a signing request
// of a key made here, "download" installs the uploaded certificate.
class FakeCertificatePage {
 public:
  // Leaves camera.csr in the work folder, where CertificateRenewal::sign() picks it up again, so
  // certificates signed in the tests and those a pass requests are for the same key. The route's
  // handler holds `this`, so the page must stay where it was constructed.
  FakeCertificatePage(FakeCamera& camera, const fs::path& work) : work_(work) {
    ProcessResult made = runProcess({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-keyout", (work / "camera.key").string(), "-out",
                                     (work / "camera.csr").string(), "-subj", "/CN=Xov CAMERA"});
    // An ASSERT cannot be used in a constructor, so a failed openssl run is recorded here and
    // construction goes on with an empty csr.
    EXPECT_TRUE(made.ok()) << made.err;
    csr = readFile(work / "camera.csr");
    camera.route("/kAPI/certificate.cgi", [this](const Request& r) -> Task<Reply> {
      const std::string action = r.param("action").value_or("");
      if (action == "read") co_return Reply::text(200, installed, "text/plain");
      if (action == "create") co_return Reply::text(200, csr, "text/plain");
      // A download without a body falls through to the plain OK below and is not recorded, so
      // uploads counts just the requests that carried a file.
      if (action == "download" && !r.body.empty()) {
        uploads.push_back(r);
        // The body is multipart, so the PEM text is cut out of its surroundings. The final newline
        // is part of the end marker; a body without it would leave installed empty.
        installed = between(r.body, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----\n");
      }
      co_return Reply::text(200, "OK\n", "text/plain");
    }, true);
  }

  // Tests set installed before a pass to choose what the camera presents, and a download
  // overwrites it. The handler uses these fields too, so change them between passes.
  std::string installed, csr;
  std::vector<Request> uploads;

 private:
  fs::path work_;
};

// Ties the fake certificate page to a camera record and a root made for the test. The usual course
// is to set page.installed, run pass(), then look at actions() and page.uploads.
class CertificateRenewal : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    // The root must exist before ours() can sign anything and before a pass can judge an issuer. A
    // failure here ends SetUp, and the test body is then skipped.
    ASSERT_EQ(ensureDefaultTlsFiles(defaultTlsCertificateFile(), defaultTlsKeyFile()), TlsBootstrap::Created);
    root = readFile(localRootCaCertificateFile());
    storeRecord();
  }
  void TearDown() override {
    // On the loop: a pass that the watcher started may still be reading them there.
    loop.onLoop([]() -> Task<void> {
      // Both hooks outlive the fixture object, so a shifted clock or a fake sleep left in place
      // would carry over into the next test.
      CertificateManager::setClock({});
      setSleepFunction({});
      co_return;
    }());
    MaintenanceTest::TearDown();
  }

  // A certificate for the camera's key signed by `ca` with the configuration text.
  std::string sign(const std::string& config, const fs::path& caCert, const fs::path& caKey) {
    // The same test.cnf and test.pem are overwritten by each call; callers get the certificate as
    // text, so earlier results stay valid.
    writeFile(home.path() / "test.cnf", config);
    const fs::path out = home.path() / "test.pem";
    // openssl does not copy extensions from the request by default, so the names come from the
    // v3_req section of the configuration. The one-day validity is what the hour offsets in the
    // tests are measured against.
    ProcessResult r = runProcess({"openssl", "x509", "-req", "-in", (home.path() / "camera.csr").string(), "-CA",
                                  caCert.string(), "-CAkey", caKey.string(), "-CAcreateserial", "-out", out.string(),
                                  "-days", "1", "-extensions", "v3_req", "-extfile", (home.path() / "test.cnf").string()});
    EXPECT_TRUE(r.ok()) << r.err;
    return readFile(out);
  }
  // The address need not be the camera's own: passing another one imitates a camera that has moved
  // since its certificate was issued. Needs the root files from SetUp.
  std::string ours(const std::string& ip) {
    return sign(CertificateManager::opensslConfiguration(ip, "xov-camera.local"), localRootCaCertificateFile(),
                localRootCaKeyFile());
  }
  // A certificate for the camera's address that a CA of its own (key and root made here) issued.
  std::string issuedByCa(const std::string& name, const std::string& subject, const std::string& ip) {
    // The name keeps the files of several CAs apart within one test.
    const fs::path key = home.path() / (name + ".key"), cert = home.path() / (name + ".pem");
    ProcessResult made = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
                                     subject});
    EXPECT_TRUE(made.ok()) << made.err;
    return sign(CertificateManager::opensslConfiguration(ip, "xov-camera.local"), cert, key);
  }

  // Returns when the pass has ended, so its requests can be examined straight away. If another
  // pass is still running, it returns without doing any work.
  void pass() { loop.onLoop(CertificateManager::checkCertificateForAllCamera()); }
  // Requests without a login are left out, so the unauthenticated first tries of a login exchange
  // do not show up as extra steps. A GET with action=read becomes "GET read".
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : camera.requests())
      if (r.headers.has("Authorization")) {
        Request parsed;
        parsed.setTarget(r.target);
        out.push_back(r.method + " " + parsed.param("action").value_or(""));
      }
    return out;
  }

  std::string root;
  // Built from the base fixture's camera and home, which are constructed earlier; camera.csr
  // therefore exists before SetUp runs.
  FakeCertificatePage page{camera, home.path()};
};

TEST_F(CertificateRenewal, TheDecisionTable) {
  const std::string good = ours("10.1.2.3");
  const std::string noNames = sign("[ v3_req ]\nkeyUsage=critical, digitalSignature", localRootCaCertificateFile(),
                                   localRootCaKeyFile());
  // The camera's own factory certificate, naming the address and in date.
  const std::string factory = makeSelfSignedCertificate("Xov CAMERA").certificatePem;
  const std::string customers = issuedByCa("customer", "/O=Customer/CN=Customer Root CA", "10.1.2.3");
  // A root that copies our root's name but not its key.
  const std::string impostor = issuedByCa("impostor", "/O=Corvane/CN=Corvane Camera Manager Local Root CA", "10.1.2.3");
  // Issued by a CA whose name is the certificate's own subject: issuer equals subject, yet not self-signed.
  const std::string sameName = issuedByCa("same-name", "/CN=Xov CAMERA", "10.1.2.3");
  const Clock::time_point now = Clock::now() + 1s;  // after every signing (validity has whole seconds)
  // The time is passed in with each case, so no clock hook is needed. With one day of validity,
  // now + 22h leaves just under 2 hours and is kept, while now + 23h 30min leaves just under 30
  // minutes and is renewed: the margin lies between the two. The customer's certificate that is
  // both out of date and for another address still gives notOurs, so the issuer outranks the other
  // checks.
  struct Case {
    const char* name;
    std::string pem, host;
    Clock::time_point at;
    RenewalDecision expected;
  } cases[] = {
      {"ours, its address, in date", good, "10.1.2.3", now, RenewalDecision::keep},
      {"late on its day", good, "10.1.2.3", now + 22h, RenewalDecision::keep},
      {"the camera moved", good, "10.1.2.4", now, RenewalDecision::renew},
      {"inside the renewal margin", good, "10.1.2.3", now + 23h + 30min, RenewalDecision::renew},
      {"run out", good, "10.1.2.3", now + 48h, RenewalDecision::renew},
      {"not yet valid", good, "10.1.2.3", now - 1h, RenewalDecision::renew},
      {"no subject alternative names", noNames, "10.1.2.3", now, RenewalDecision::renew},
      {"self-signed, its address, in date", factory, "127.0.0.1", now, RenewalDecision::keep},
      {"self-signed, another address", factory, "10.1.2.3", now, RenewalDecision::renew},
      {"self-signed, run out", factory, "127.0.0.1", now + 48h, RenewalDecision::renew},
      {"a customer's CA", customers, "10.1.2.3", now, RenewalDecision::notOurs},
      {"a customer's CA, out of date", customers, "10.1.2.4", now + 48h, RenewalDecision::notOurs},
      {"an issuer of the same name with another key", impostor, "10.1.2.3", now, RenewalDecision::notOurs},
      {"issuer equals subject, another key signed", sameName, "10.1.2.3", now, RenewalDecision::notOurs},
      {"an error page", "Error 400: no certificate\n", "10.1.2.3", now, RenewalDecision::unreadable},
  };
  // Comparing the words instead of the enum values makes a failure readable, and the std::string
  // on one side ensures that text is compared.
  for (const auto& c : cases)
    EXPECT_EQ(std::string(toString(CertificateManager::renewalDecision(c.pem, root, c.host, c.at))),
              toString(c.expected))
        << c.name;
}

// Pins the text exactly, including the missing newline at its end. The host name goes in three
// places (CN, the EXT section and DNS.1), the address in IP.1. sign() uses v3_req, which reaches
// the names through alt_names.
TEST_F(CertificateRenewal, TheConfigurationText) {
  EXPECT_EQ(CertificateManager::opensslConfiguration("10.0.0.5", "xov-camera.local"),
            "[dn]\nCN=xov-camera.local\n[req]\ndistinguished_name=dn\n[EXT]\nsubjectAltName=DNS:xov-camera.local\n"
            "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n[req_ext]\nsubjectAltName=@alt_names\n"
            "[ v3_ca ]\nbasicConstraints=CA:TRUE\nkeyUsage=digitalSignature, keyEncipherment\n"
            "extendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid,issuer\n[ v3_req ]\n"
            "keyUsage=critical, digitalSignature, keyEncipherment\nsubjectAltName=@alt_names\n[alt_names]\n"
            "IP.1=10.0.0.5\nDNS.1=xov-camera.local\nDNS.2=localhost");
  // Only an IP literal is written as the camera's address.
  CameraAuthorization named("cam.example\nDNS.3=evil", kMac, "p", "admin");
  // The host holds a line break; copied as it stands, it would add a DNS.3 entry under alt_names.
  // Besides the false result, no openssl.cnf may be left behind.
  EXPECT_FALSE(CertificateManager::createCNF(named));
  EXPECT_FALSE(fs::exists(CertificateManager::certFolder() / "020000007203" / "openssl.cnf"));
}

TEST_F(CertificateRenewal, AMovedCameraGetsACertificateOfOurRootForItsNewAddress) {
  page.installed = ours("10.9.9.9");
  pass();
  EXPECT_EQ(actions(), (std::vector<std::string>{"GET read", "GET create", "POST download"}));
  const auto requests = camera.requests();
  bool askedForAddress = false;
  for (const auto& r : requests)
    askedForAddress |= r.target.find("Certificate.CSR.CName=Xov%20CAMERA") != std::string::npos &&
                       r.target.find("Certificate.CSR.SAN_0=IP%3A" + address + "&") != std::string::npos;
  EXPECT_TRUE(askedForAddress);

  // The upload: the pre-flight goes without a login, the file part as the camera expects it.
  ASSERT_EQ(page.uploads.size(), 1u);
  const Request& upload = page.uploads[0];
  EXPECT_EQ(upload.target, "/kAPI/certificate.cgi?action=download&certificateType=HTTPS");
  EXPECT_NE(upload.body.find("name=\"name\"; filename=\"certificate.pem\""), std::string::npos);
  EXPECT_EQ(upload.headers.get("filename").value_or(""), "certificate.pem");

  // The new certificate verifies against the root and names the new address, for a day.
  const fs::path folder = CertificateManager::certFolder() / "020000007203";
  writeFile(home.path() / "installed.pem", page.installed);
  // This checks the signature chain and the dates, not the address; the renewalDecision call below
  // covers the address.
  ProcessResult verified = runProcess({"openssl", "verify", "-CAfile", localRootCaCertificateFile().string(),
                                       (home.path() / "installed.pem").string()});
  EXPECT_TRUE(verified.ok()) << verified.out << verified.err;
  EXPECT_EQ(std::string(toString(CertificateManager::renewalDecision(page.installed, root, address, Clock::now()))),
            "keep");
  // Being due for renewal 25 hours from now shows that the certificate was not issued for much
  // longer than a day.
  EXPECT_EQ(std::string(toString(CertificateManager::renewalDecision(page.installed, root, address, Clock::now() + 25h))),
            "renew");
  EXPECT_EQ(readFile(folder / "certificateRequest.csr"), page.csr);
  EXPECT_NE(readFile(folder / "openssl.cnf").find("IP.1=" + address + "\n"), std::string::npos);

  // The root copies: the key readable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat((CertificateManager::certFolder() / "rootCA.key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(CertificateManager::certFolder() / "rootCertificate.pem"), root);

  // The next pass only reads.
  camera.clearRequests();
  pass();
  EXPECT_EQ(actions(), std::vector<std::string>{"GET read"});
}

// A camera whose factory certificate does not name its address is given one of ours; a certificate that a
// customer's own CA issued, and a page that is no certificate, are only read.
TEST_F(CertificateRenewal, AFactoryCertificateIsReplacedAndACustomersStays) {
  struct Case {
    const char* name;
    std::string installed;
    bool replaced;
  } cases[] = {
      {"factory", makeSelfSignedCertificate("Xov CAMERA").certificatePem, true},
      {"customer's CA", issuedByCa("customer", "/O=Customer/CN=Customer Root CA", "10.9.9.9"), false},
      {"not a certificate", "not a certificate", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page.installed = c.installed;
    // The cases share one fixture, so uploads and requests of the previous case have to be cleared
    // before the pass.
    page.uploads.clear();
    camera.clearRequests();
    pass();
    if (!c.replaced) {
      EXPECT_EQ(actions(), std::vector<std::string>{"GET read"});
      EXPECT_TRUE(page.uploads.empty());
      EXPECT_EQ(page.installed, c.installed);
      continue;
    }
    EXPECT_EQ(actions(), (std::vector<std::string>{"GET read", "GET create", "POST download"}));
    EXPECT_EQ(std::string(toString(CertificateManager::renewalDecision(page.installed, root, address, Clock::now()))),
              "keep");
  }
}

// The text "kept" is no certificate, which shows that an existing copy is left alone whatever it
// contains. The call still returns its path, and the key, which has no copy yet, is copied from
// the local root.
TEST_F(CertificateRenewal, ExistingRootCopiesAreNeverReplaced) {
  fs::create_directories(CertificateManager::certFolder());
  writeFile(CertificateManager::certFolder() / "rootCertificate.pem", "kept");
  EXPECT_EQ(CertificateManager::saveAssertFileInCertFolder("rootCertificate.pem"),
            CertificateManager::certFolder() / "rootCertificate.pem");
  EXPECT_EQ(readFile(CertificateManager::certFolder() / "rootCertificate.pem"), "kept");
  CertificateManager::saveAssertFileInCertFolder("rootCA.key");
  EXPECT_EQ(readFile(CertificateManager::certFolder() / "rootCA.key"), readFile(localRootCaKeyFile()));
}

// The installed certificate is in date and names the address, so a camera that is reached costs
// exactly one read. A string that is no MAC is skipped and the next entry still handled, whereas a
// number in the list makes the whole list count as empty, even with a valid MAC after it.
TEST_F(CertificateRenewal, TheCameraList) {
  page.installed = ours(address);
  struct Case {
    std::string list;
    std::size_t reads;
  } cases[] = {
      {std::string(R"(["not a mac", ")") + kMac + "\"]", 1},
      {std::string(R"([5, ")") + kMac + "\"]", 0},
      {R"({"a": 1})", 0},
      {"[", 0},
      {R"(["00:00:00:00:00:09"])", 0},  // no record
  };
  for (const auto& c : cases) {
    loop.onLoop(PreferenceHelper::write(PreferenceHelper::kMacAddressKeys, c.list));
    camera.clearRequests();
    pass();
    EXPECT_EQ(actions().size(), c.reads) << c.list;
  }
}

TEST_F(CertificateRenewal, OnePassAtATime) {
  page.installed = ours(address);
  // The delay holds the first pass at its read while the second one starts.
  camera.setFault("/kAPI/certificate.cgi", Fault{.delay = 300ms});
  // Two passes started together: whichever comes second returns at once.
  loop.onLoop([]() -> Task<void> {
    spawnDetached(CertificateManager::checkCertificateForAllCamera(), "one pass");
    co_await CertificateManager::checkCertificateForAllCamera();
  }());
  // The pass that does the work may be the detached one, which onLoop does not wait for, so the
  // test allows it time to finish.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(actions(), std::vector<std::string>{"GET read"});
  pass();  // the first has ended: a new one may run
  // The requests were not cleared in between: one read from the first round and one from this
  // pass.
  EXPECT_EQ(actions().size(), 2u);
}

TEST_F(CertificateRenewal, TheWatcherStartsAPassEvery300Seconds) {
  page.installed = ours(address);
  std::vector<std::chrono::milliseconds> asked;
  // Records the requested interval and returns at once, so nothing really waits 300 seconds. The
  // third call throws, which gets the test out of the watcher.
  setSleepFunction([&asked](std::chrono::milliseconds d) -> Task<void> {
    asked.push_back(d);
    if (asked.size() == 3) throw std::runtime_error("stop");
    co_return;
  });
  EXPECT_THROW(loop.onLoop(CertificateManager::keepWatchingCertificateRenewal()), std::runtime_error);
  EXPECT_EQ(asked, std::vector<std::chrono::milliseconds>(3, 300s));
  // Passes run apart from the watcher and may not have reached the camera yet, so this polls for
  // up to 2000 × 10 ms = 20 seconds.
  for (int i = 0; i < 2000 && actions().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(actions().empty());
}

// The clock is the one validity is judged by: a day later the renewed certificate is renewed again.
TEST_F(CertificateRenewal, ACertificateIsRenewedBeforeItRunsOut) {
  page.installed = ours(address);
  // With the clock 23h 30min ahead, the one-day certificate has about 30 minutes left and falls
  // inside the margin.
  CertificateManager::setClock([] { return Clock::now() + 23h + 30min; });
  pass();
  EXPECT_EQ(page.uploads.size(), 1u);
  // openssl dates the new certificate by the real time, so it has to be judged by the real clock
  // again; under the shifted one it would be due for renewal at once.
  CertificateManager::setClock({});
  camera.clearRequests();
  pass();
  EXPECT_EQ(actions(), std::vector<std::string>{"GET read"});
}

}  // namespace
}  // namespace cvm::test
