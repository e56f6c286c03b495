/*
 * Runs the certificate route against the real openssl program, with a new temporary home for each
 * test, and inspects the files left in the data folder. The chain makes a root key and certificate
 * first, and goes on to sign and hand over the root only when request.csr is present. The reply is
 * the same even when openssl cannot be found, so the tests judge the outcome by files and by
 * stderr. PATH and TMPDIR belong to the whole process, so the fixture puts PATH back and removes
 * TMPDIR after each test.
 */
#include "core/server/certificate_route.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"

namespace cvm {
namespace {
using test::slurp;

namespace fs = std::filesystem;

// The route in a home of its own, with a temporary folder of its own.
class CertificateRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", home_.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    if (const char* p = std::getenv("PATH")) path_ = p;
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::setenv("PATH", path_.c_str(), 1);
  }

  // Calls the route and runs the loop until the chain it started has ended.
  Reply call() {
    // Stays empty if the handler throws; value() below then throws too, so the failure cannot pass
    // for a reply.
    std::optional<Reply> reply;
    Request request;
    request.method = "GET";
    request.setTarget("/api/certificate");
    asio::co_spawn(loop(), certificateRouteHandler()(request, {}), [&](std::exception_ptr e, Reply r) {
      if (!e) reply = std::move(r);
    });
    // A loop that ran out of work stays stopped, and without restart a later run() would return at
    // once.
    loop().restart();
    loop().run();
    return reply.value();
  }
  fs::path data(const char* name) const { return paths::dataDir() / name; }
  bool openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return runProcess(args).ok();
  }

  test::TempHome home_;
  std::string path_;
};

TEST_F(CertificateRouteTest, WithoutARequestTheChainStopsAfterTheRoot) {
  testing::internal::CaptureStderr();
  Reply reply = call();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "Success");
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");

  struct stat st {};
  // The mode is only meaningful if stat succeeded, hence ASSERT. The mask drops the file type bits
  // and leaves the permissions, which must keep the private key to its owner.
  ASSERT_EQ(::stat(data("rootCA.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The root is checked against itself, which holds only for a self-signed certificate.
  EXPECT_TRUE(openssl({"verify", "-CAfile", data("rootCA.pem"), data("rootCA.pem")}));
  // The compat option pins the slash-separated form, so the comparison does not depend on
  // openssl's default name format.
  auto subject =
      runProcess({"openssl", "x509", "-noout", "-subject", "-nameopt", "compat", "-in", data("rootCA.pem")});
  EXPECT_EQ(subject.out, "subject=/C=IN/ST=Orlesia/L=Varnholt/O=Quillon Tech/OU=Keswin/CN=localhost\n");
  EXPECT_EQ(slurp(data("tmp/openssl.cnf")), slurp(paths::assetsDir() / "openssl.cnf"));
  EXPECT_EQ(fs::status(data("tmp")).permissions(), fs::perms::owner_all);
  // These files belong to the signing steps; their absence shows that the chain stopped before
  // them.
  for (const char* absent : {"certificate.pem", "rootCA.srl", "public.crt"})
    EXPECT_FALSE(fs::exists(data(absent))) << absent;
}

TEST_F(CertificateRouteTest, WithARequestTheRootSignsItAndIsHandedToTheUser) {
  ASSERT_TRUE(openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", home_.path() / "camera.key",
                       "-out", data("request.csr"), "-subj", "/CN=camera.local"}));
  // Another user's file in the shared temporary folder does not stop the chain.
  std::ofstream(home_.path() / "openssl.cnf") << "theirs";
  // Giving a file to another user needs root privileges, so the test ends here for an ordinary
  // user.
  ASSERT_EQ(::chown((home_.path() / "openssl.cnf").c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(call().body, "Success");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Root certificate: " + data("public.crt").native()),
            std::string::npos);

  // The sslserver purpose also checks that the certificate's extensions permit use by a TLS
  // server, beyond the signature alone.
  EXPECT_TRUE(
      openssl({"verify", "-CAfile", data("rootCA.pem"), "-purpose", "sslserver", data("certificate.pem")}));
  EXPECT_TRUE(fs::exists(data("rootCA.srl")));
  // public.crt is the root certificate itself.
  auto fingerprint = [](const fs::path& p) {
    // The fingerprint covers the encoded certificate, so differences in the surrounding PEM text
    // do not matter.
    return runProcess({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", p}).out;
  };
  EXPECT_EQ(fingerprint(data("public.crt")), fingerprint(data("rootCA.pem")));
}

TEST_F(CertificateRouteTest, OverlappingCallsRunOneAfterTheOther) {
  ASSERT_TRUE(openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", home_.path() / "camera.key",
                       "-out", data("request.csr"), "-subj", "/CN=camera.local"}));
  testing::internal::CaptureStderr();
  // Both runs are started before the loop turns, so the second is pending while the first works.
  spawnDetached(LocalRootCertificate::run(), "first");
  spawnDetached(LocalRootCertificate::run(), "second");
  loop().restart();
  loop().run();
  auto printed = testing::internal::GetCapturedStderr();
  // First and last position differ only if the text was printed at least twice, so both runs
  // reached the hand-over.
  EXPECT_NE(printed.find("Root certificate"), printed.rfind("Root certificate"));
  // The files of the last chain belong together: key, root and signed certificate.
  auto publicKey = [](std::vector<std::string> args) { return runProcess(args).out; };
  // Interleaved runs could leave the key of one beside the root of the other; equal public keys
  // rule that out.
  EXPECT_EQ(publicKey({"openssl", "pkey", "-pubout", "-in", data("rootCA.key")}),
            publicKey({"openssl", "x509", "-noout", "-pubkey", "-in", data("rootCA.pem")}));
  EXPECT_TRUE(openssl({"verify", "-CAfile", data("rootCA.pem"), data("certificate.pem")}));
}

TEST_F(CertificateRouteTest, WithoutTheOpensslProgramNothingIsWrittenAndTheReplyIsTheSame) {
  ::setenv("PATH", home_.path().c_str(), 1);
  // PATH now names only the temporary home, which holds no openssl.
  Reply reply = call();
  ::setenv("PATH", path_.c_str(), 1);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "Success");
  EXPECT_FALSE(fs::exists(data("rootCA.key")));
  EXPECT_FALSE(fs::exists(data("rootCA.pem")));
}

}  // namespace
}  // namespace cvm
