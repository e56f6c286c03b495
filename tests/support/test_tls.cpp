/*
 * Generates the certificate files inside a short-lived TempHome and keeps what the tests need of
 * them in a separate folder and in memory.
 */
#include "support/test_tls.hpp"

#include <stdlib.h>

#include <random>

#include "core/server/tls_bootstrap.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"

namespace cvm::test {

const TestTls& testTls() {
  static const TestTls tls = [] {
    TestTls t;
    std::random_device rd;
    t.folder = std::filesystem::temp_directory_path() / ("cvm-tls-" + std::to_string(rd()));
    std::filesystem::create_directories(t.folder);
    {
      // Deletes its folder at the end of this block, so the CA is copied and both PEM files are
      // read before that.
      TempHome home;
      ensureDefaultTlsFiles(defaultTlsCertificateFile(), defaultTlsKeyFile());
      const auto certs = defaultTlsCertificateFile().parent_path();
      std::filesystem::copy_file(certs / "localRootCA.pem", t.folder / "ca.pem");
      t.certificateChainPem = slurp(defaultTlsCertificateFile());
      t.privateKeyPem = slurp(defaultTlsKeyFile());
    }
    ::setenv("SSL_CERT_FILE", (t.folder / "ca.pem").c_str(), 1);
    return t;
  }();
  return tls;
}

}  // namespace cvm::test
