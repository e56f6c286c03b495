/*
 * Runs ensureDefaultTlsFiles in a temporary home and inspects the files it leaves with OpenSSL.
 * The helpers read permission bits, load the certificates of a PEM file and verify a leaf against
 * one root. The tests cover a first start, a repair after the key is lost, and configured paths
 * that must stay untouched.
 */
#include "core/server/tls_bootstrap.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/paths.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"

namespace cvm {
namespace {
using test::slurp;

namespace fs = std::filesystem;

// Gives only the permission bits. A file that can't be read by stat gives 0, which fails a
// comparison with 0600.
unsigned mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Every certificate in a PEM file, in order.
std::vector<Cert> certificates(const fs::path& p) {
  std::vector<Cert> out;
  std::string text = slurp(p);
  // The BIO reads from text without copying it, so text has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(c, X509_free);
  BIO_free(bio);
  return out;
}

// Verifies `leaf` for TLS server use against `root` alone, as a browser that trusts the root would.
int verify(X509* leaf, X509* root) {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so the caller still owns root.
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediates are passed in, so the leaf must be signed directly by the root.
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  int ok = X509_verify_cert(ctx);
  // The error code lives in the context and has to be read before the context is freed.
  int error = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok == 1 ? X509_V_OK : error;
}

TEST(TlsBootstrap, FirstStartMakesALocalhostChainUnderItsOwnRoot) {
  test::TempHome home;
  const auto cert = defaultTlsCertificateFile();
  const auto key = defaultTlsKeyFile();
  // Despite its name, this file holds the server certificate followed by the root; the root alone
  // is in localRootCA.pem. Likewise rootCA.key is the server's key.
  EXPECT_EQ(cert, paths::dataDir() / "certs" / "rootCertificate.pem");
  EXPECT_EQ(key, paths::dataDir() / "certs" / "rootCA.key");
  ASSERT_EQ(ensureDefaultTlsFiles(cert, key), TlsBootstrap::Created);

  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(mode(cert.parent_path() / "localRootCA.key"), 0600u);
  auto chain = certificates(cert);
  auto root = certificates(cert.parent_path() / "localRootCA.pem");
  // The leaf comes first, as OpenSSL expects of a chain file.
  ASSERT_EQ(chain.size(), 2u);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(X509_cmp(chain[1].get(), root[0].get()), 0);
  EXPECT_EQ(verify(chain[0].get(), root[0].get()), X509_V_OK);
  EXPECT_EQ(X509_check_host(chain[0].get(), "localhost", 0, 0, nullptr), 1);
  // Addresses need their own check, because X509_check_host compares DNS names and not IP entries.
  EXPECT_EQ(X509_check_ip_asc(chain[0].get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(chain[0].get(), "::1", 0), 1);
  EXPECT_NE(X509_check_host(chain[0].get(), "example.com", 0, 0, nullptr), 1);

  // The files serve as a TLS server's chain and key.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The certificate is loaded before the key, so that the key can be matched against it.
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  SSL_CTX_free(ctx);

  EXPECT_EQ(ensureDefaultTlsFiles(cert, key), TlsBootstrap::Present);
}

TEST(TlsBootstrap, AMissingServerCertificateIsMadeAgainUnderTheSameRoot) {
  test::TempHome home;
  const auto cert = defaultTlsCertificateFile();
  const auto key = defaultTlsKeyFile();
  ASSERT_EQ(ensureDefaultTlsFiles(cert, key), TlsBootstrap::Created);
  const std::string rootBefore = slurp(cert.parent_path() / "localRootCA.pem");
  const std::string leafBefore = slurp(cert);
  // Removing the key alone is enough to have the certificate made again too.
  fs::remove(key);
  ASSERT_EQ(ensureDefaultTlsFiles(cert, key), TlsBootstrap::Created);
  // An unchanged root file means that browsers which already trust this root accept the new
  // certificate.
  EXPECT_EQ(slurp(cert.parent_path() / "localRootCA.pem"), rootBefore);
  EXPECT_NE(slurp(cert), leafBefore);
  auto chain = certificates(cert);
  auto root = certificates(cert.parent_path() / "localRootCA.pem");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(verify(chain[0].get(), root[0].get()), X509_V_OK);
}

TEST(TlsBootstrap, ConfiguredFilesElsewhereAreLeftAlone) {
  test::TempHome home;
  const auto own = home.path() / "own";
  EXPECT_EQ(ensureDefaultTlsFiles(own / "server.pem", own / "server.key"), TlsBootstrap::NotDefault);
  // One default path is not enough: a mixed pair also counts as configured, and nothing is created
  // for either half.
  EXPECT_EQ(ensureDefaultTlsFiles(defaultTlsCertificateFile(), own / "server.key"), TlsBootstrap::NotDefault);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(defaultTlsCertificateFile()));
}

}  // namespace
}  // namespace cvm
