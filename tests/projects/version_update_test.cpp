// The update check against a fake download server over validated TLS, with a key pair and signature
// made at test time.
#include <stdlib.h>

#include <future>
#include <set>

#include "core/server/http_server.hpp"
#include "core/settings/settings_store.hpp"
#include "platform/process.hpp"
#include "projects/network_fixture.hpp"
#include "projects/store_fixture.hpp"
#include "projects/user_feedback.hpp"
#include "support/loop_thread.hpp"
#include "util/time_limits.hpp"

namespace cvm::test {
namespace {

namespace fs = std::filesystem;

// The handler answers from files, with 404 for a path that is not in it, and notes each request in
// requested. Both are used on the loop, so a test touches them only while no check is running.
class VersionUpdateTest : public testing::Test {
 protected:
  TempHome home;
  fs::path assets = home.path() / "assets";
  std::map<std::string, std::pair<unsigned, std::string>> files;  // path -> status, body
  std::vector<std::string> requested;
  // When set, the first manifest request of the test is answered with this text instead.
  std::optional<std::string> raceWith;
  int manifestsServed = 0, signaturesAsked = 0;
  std::unique_ptr<http::HttpServer> server;
  // Declared after server, so the thread ends before the server object is destroyed. The member
  // hides the function of the same name, hence cvm::loop() in the constructor.
  LoopThread loop;

  VersionUpdateTest() {
    http::ServerOptions options;
    options.tls = http::TlsFiles{testTls().certificateChainPem, testTls().privateKeyPem};
    server = std::make_unique<http::HttpServer>(
        cvm::loop().get_executor(),
        [this](Request& r) -> Task<Reply> {
          requested.push_back("/" + r.path);
          // The counter comes last in the condition, so it rises only for manifest requests in the
          // race test. The first gets the text of raceWith, the second falls through to files.
          if (raceWith && "/" + r.path == UserFeedBack::kManifestPath && ++manifestsServed == 1)
            co_return Reply::bytes(200, *raceWith, "application/octet-stream");
          if (raceWith && "/" + r.path == UserFeedBack::kSignaturePath) {
            // Both checks have written their manifest before either gets its signature.
            ++signaturesAsked;
            // Waits at most 500 times 10 ms, about five seconds, so that a check which never asks
            // for its signature cannot hang the test. The wait suspends only this coroutine, and
            // the loop can serve the other check meanwhile.
            for (int i = 0; signaturesAsked < 2 && i < 500; ++i) co_await sleepFor(std::chrono::milliseconds(10));
          }
          auto it = files.find("/" + r.path);
          if (it == files.end()) co_return Reply::text(404, "Not Found");
          co_return Reply::bytes(it->second.first, it->second.second, "application/octet-stream");
        },
        options);
    // Port 0 lets the system pick a free port, so the address can be stored only after listen.
    server->listen("127.0.0.1", 0);
    SettingsStore::instance().writeNow("downloadServer", "https://localhost:" + std::to_string(server->port()) + "/");
    fs::create_directories(assets / "certs");
    ::setenv("CVM_ASSETS_DIR", assets.c_str(), 1);
    // The private key stays in the test's home and signs in publish; only the public half goes to
    // the assets, where the check finds it.
    run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key()});
    run({"openssl", "pkey", "-in", key(), "-pubout", "-out", (assets / "certs" / "versionUpdate.pem").string()});
  }
  // The server is stopped on its own loop, while that thread still runs.
  ~VersionUpdateTest() override {
    loop.onLoop(server->stop());
    ::unsetenv("CVM_ASSETS_DIR");
  }

  std::string key() const { return (home.path() / "private.pem").string(); }
  // ASSERT_TRUE returns only from this function: a failing command fails the test, but the caller
  // goes on. argv[1], the openssl subcommand, tells which step it was.
  static void run(const std::vector<std::string>& argv) { ASSERT_TRUE(runProcess(argv).ok()) << argv[1]; }

  // Publishes the manifest and a signature of signedText (the manifest itself when empty).
  void publish(const std::string& manifest, std::string signedText = "") {
    const fs::path text = home.path() / "signed", sig = home.path() / "sig";
    // With another signedText the signature is well formed and made with the right key, but does
    // not belong to the manifest.
    std::ofstream(text, std::ios::binary) << (signedText.empty() ? manifest : signedText);
    // Digest and padding have to match what the check verifies with, or a good signature would be
    // refused.
    run({"openssl", "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sign", key(), "-out", sig.string(),
         text.string()});
    files[UserFeedBack::kManifestPath] = {200, manifest};
    files[UserFeedBack::kSignaturePath] = {200, slurp(sig)};
  }
  Reply check(const std::string& appVersion) { return loop.onLoop(UserFeedBack::checkForVersionUpdate(appVersion)); }
  fs::path folder() const { return home.path() / "version_update"; }
  // The working folders that checks left behind.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    if (fs::exists(folder()))
      for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path());
    return out;
  }
};

const std::string kManifest =
    R"({"version":"1.10.0","download_url":"https://downloads.example/ccm-1.10.0.exe","cloud_release_date":"2026-03-01"})";

TEST_F(VersionUpdateTest, AVerifiedNewerReleaseIsReported) {
  publish(kManifest);
  Reply reply = check("1.9.0");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body,
            R"({"status":true,"latest_version":"1.10.0","download_url":"https://downloads.example/ccm-1.10.0.exe"})");
  // A check that succeeds leaves nothing behind, not even the parent of its working folder.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(VersionUpdateTest, NotNewerDownloadsNoSignature) {
  publish(kManifest);
  EXPECT_EQ(check("1.10.0").body, R"({"status":false,"message":"App is already up to date"})");
  // An equal version ends the check right after the manifest, before a signature is asked for or a
  // file written.
  EXPECT_EQ(requested, std::vector<std::string>{UserFeedBack::kManifestPath});
  EXPECT_FALSE(fs::exists(folder()));
}

// Two checks at once each verify their own manifest: one that is not signed is never reported
// because the other check's signed manifest lay in a shared folder when it was verified.
TEST_F(VersionUpdateTest, ChecksAtOnceVerifyTheirOwnManifest) {
  publish(kManifest);
  // The unsigned manifest names a higher version than the signed one, so a mix-up would show as
  // 9.9.9 in a reply.
  raceWith = R"({"version":"9.9.9","download_url":"https://elsewhere.example/x.exe","cloud_release_date":"2026-03-02"})";
  // check blocks its caller until the reply is there, so two at once need two threads.
  auto one = std::async(std::launch::async, [&] { return check("1.0").body; });
  auto two = std::async(std::launch::async, [&] { return check("1.0").body; });
  // Which check gets the unsigned manifest depends on timing, so the replies are compared without
  // regard to order.
  std::multiset<std::string> replies{one.get(), two.get()};
  EXPECT_EQ(replies, (std::multiset<std::string>{
                         R"({"status":false,"error":"Manifest signature verification failed"})",
                         R"({"status":true,"latest_version":"1.10.0","download_url":"https://downloads.example/ccm-1.10.0.exe"})"}));
  // Only the refused check keeps its folder.
  EXPECT_EQ(leftovers().size(), 1u);
}

TEST(VersionOrder, NumericParts) {
  // Parts compare as numbers, so 1.10.0 is newer than 1.9.0, which a text comparison would turn
  // round. A missing part counts as 0: 1.0 equals 1.0.0 but is older than 1.0.1. Equal versions
  // are not newer.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"1.10.0", "1.9.0", true}, {"1.9.0", "1.10.0", false}, {"10.0", "2.0", true}, {"1.0", "1.0.0", false},
      {"1.0.1", "1.0", true},    {"2", "10", false},          {"1.2.0", "1.2.0", false}};
  // The call below needs its own parentheses, because the preprocessor would split the macro's
  // arguments at the commas inside the braces.
  for (const auto& [manifest, app, newer] : cases)
    EXPECT_EQ((VersionUpdateManifest{manifest, "", ""}.isNewerThan(app)), newer) << manifest << " vs " << app;
}

TEST_F(VersionUpdateTest, Failures) {
  const auto error = [&](const std::string& app) { return Json::parse(check(app).body)["error"].get<std::string>(); };
  // Nothing is published yet, so the manifest request gets a 404. The steps that follow each let
  // the check get further.
  EXPECT_EQ(error("1.0"), "Failed to fetch manifest");

  files[UserFeedBack::kManifestPath] = {200, kManifest};
  EXPECT_EQ(error("1.0"), "Failed to fetch signature");

  files[UserFeedBack::kManifestPath] = {200, R"({"version":"9","download_url":"u"})"};
  // cloud_release_date is missing, which is enough to refuse the manifest. rfind from position 0
  // tests only how the text begins.
  EXPECT_EQ(error("1.0").rfind("Unexpected error: ", 0), 0u);

  publish(kManifest, "something else");
  EXPECT_EQ(error("1.0"), "Manifest signature verification failed");
  auto kept = leftovers();  // the failed check's files stay for a look
  ASSERT_EQ(kept.size(), 1u);
  for (const char* f : {"manifest.json", "manifest.sig", "versionUpdate.pem"}) EXPECT_TRUE(fs::exists(kept[0] / f)) << f;
  EXPECT_EQ(slurp(kept[0] / "manifest.json"), kManifest);

  publish(kManifest);
  // Copied, since setenv may invalidate the pointer from getenv. publish has to come before the
  // change, as it runs openssl itself.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", home.path().c_str(), 1);  // no "openssl" to be found
  const std::string withoutOpenssl = error("1.0");
  ::setenv("PATH", path.c_str(), 1);
  // A check that cannot run openssl refuses the release, with the same answer as for a bad
  // signature.
  EXPECT_EQ(withoutOpenssl, "Manifest signature verification failed");
  EXPECT_EQ(leftovers().size(), 1u);  // only the latest failed check's

  // Nothing puts the key file back, so the steps that need it must come before this one.
  fs::remove(assets / "certs" / "versionUpdate.pem");
  EXPECT_EQ(error("1.0").rfind("Unexpected error: Cannot load asset", 0), 0u);

  SettingsStore::instance().removeNow("downloadServer");
  EXPECT_EQ(error("1.0"), "Unexpected error: the setting \"downloadServer\" is not set");
}

}  // namespace
}  // namespace cvm::test
