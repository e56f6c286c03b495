/*
 * Makes and renews a local CA and a "localhost" server certificate with OpenSSL.
 * ensureDefaultTlsFiles decides whether anything is to be done; create then reuses or replaces the
 * CA, issues a new server key and certificate, and stores each file through writeFileAtomic.
 * Loaders report an unusable file as null, which leads to a new one, while the steps that build or
 * write throw, and ensureDefaultTlsFiles turns that into Failed. The OpenSSL error queue is shared
 * by all these steps in a thread, so they clear it after a failure to keep old errors out of later
 * messages.
 */
#include "core/server/tls_bootstrap.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "util/console.hpp"
#include "platform/paths.hpp"

namespace cvm {
namespace {

namespace fs = std::filesystem;

// Free is part of the type, so the smart pointers below store no function pointer. unique_ptr does
// not call it for null.
template <class T, auto Free>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

constexpr long kDay = 24 * 60 * 60;
constexpr int kCaDays = 3650;
constexpr int kServerDays = 825;  // the longest lifetime that every current browser accepts
// Applies to both the CA and the server certificate: one with 30 days or less left is replaced.
constexpr long kRenewBefore = 30 * kDay;

// Reports the oldest queued OpenSSL error, or "unknown error" when the queue is empty, then drops
// the rest.
[[noreturn]] void opensslFailure(const std::string& what) {
  char text[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(what + ": " + text);
}

fs::path certsDir() { return paths::dataDir() / "certs"; }

// A file that cannot be opened gives an empty string, which the PEM loaders below turn into null.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written beside the target and renamed over it, so a reader never sees half a file.
void writeFileAtomic(const fs::path& path, const std::string& content, mode_t mode) {
  // The temporary file must be in the target's directory: rename replaces a file in one step only
  // within one file system.
  std::string tmp = path.native() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // made 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path.native());
  // The mode is set before any content is written, and fchmod, unlike open, is not reduced by the
  // umask.
  bool ok = ::fchmod(fd, mode) == 0;
  // write may take only part of the content, so the loop goes on from done. A result of 0 counts
  // as failure, otherwise the loop could spin forever.
  for (std::size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += std::size_t(n);
  }
  // The data is flushed before the rename, so that a crash cannot leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // Kept now because close and unlink may overwrite errno. If the rename is what failed, its own
  // errno is taken below.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "write " + path.native());
  }
}

std::string pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) opensslFailure("write certificate");
  char* data = nullptr;
  // data points into the BIO's memory, so it is copied into the string before the BIO is freed on
  // return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

std::string pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given the key is written unencrypted, so loadKey can read it back without a
  // passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    opensslFailure("write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

// Reads only the first certificate in the file. In the chain that create writes, this is the
// server's, so the order there matters.
Cert loadCertificate(const fs::path& p) {
  std::string text = readFile(p);
  Bio bio(BIO_new_mem_buf(text.data(), int(text.size())));
  Cert c(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return c;
}

PKey loadKey(const fs::path& p) {
  std::string text = readFile(p);
  Bio bio(BIO_new_mem_buf(text.data(), int(text.size())));
  PKey k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return k;
}

// True when the certificate expires later than the given seconds from now. With 30 days asked, one
// that ends in 20 days fails. X509_cmp_time gives 0 for a time it cannot parse, which also counts
// as not valid.
bool validFor(const X509* cert, long seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  return X509_cmp_time(X509_get0_notAfter(cert), &t) > 0;
}

PKey newKey() {
  PKey k(EVP_EC_gen("P-256"));
  if (!k) opensslFailure("make key");
  return k;
}

// The context lets values such as "hash" and "keyid:always" be computed from the subject and the
// issuer, so the certificate's public key must already be set. X509_add_ext stores a copy, hence
// the free on both outcomes.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) opensslFailure("certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) opensslFailure("certificate extension");
}

// A v3 certificate for `key` with a random serial, valid from a few minutes ago (clock skew).
Cert newCertificate(EVP_PKEY* key, const char* commonName, int days) {
  Cert c(X509_new());
  Bignum serial(BN_new());
  X509_NAME* name = c ? X509_get_subject_name(c.get()) : nullptr;
  // The first failing step ends the chain, so name is not used when c is null. 159 random bits
  // keep the serial positive and within the 20 bytes that X.509 allows. The start is 300 seconds
  // back, but the days count from now.
  if (!c || !serial || X509_set_version(c.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(c.get()), -300) ||
      !X509_time_adj_ex(X509_getm_notAfter(c.get()), days, 0, nullptr) ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvane"),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) != 1 ||
      X509_set_pubkey(c.get(), key) != 1)
    opensslFailure("make certificate");
  return c;
}

// Issuer and subject are the same name and the key signs itself, which makes this a root. Signing
// comes last because the signature covers all the fields and extensions.
Cert makeCa(EVP_PKEY* caKey) {
  Cert ca = newCertificate(caKey, "Corvane Camera Manager Local Root CA", kCaDays);
  if (X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1) opensslFailure("make CA");
  // pathlen:0 lets this CA sign end certificates but no further CA.
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier. Here the issuer is this same certificate, so the
  // line above has to run first.
  addExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(ca.get(), caKey, EVP_sha256()) <= 0) opensslFailure("sign CA");
  return ca;
}

Cert makeServer(EVP_PKEY* key, X509* ca, EVP_PKEY* caKey) {
  Cert c = newCertificate(key, "localhost", kServerDays);
  if (X509_set_issuer_name(c.get(), X509_get_subject_name(ca)) != 1) opensslFailure("make certificate");
  // Never valid beyond its CA.
  if (ASN1_TIME_compare(X509_get0_notAfter(c.get()), X509_get0_notAfter(ca)) > 0 &&
      X509_set1_notAfter(c.get(), X509_get0_notAfter(ca)) != 1)
    opensslFailure("make certificate");
  addExtension(c.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(c.get(), ca, NID_key_usage, "critical,digitalSignature");
  addExtension(c.get(), ca, NID_ext_key_usage, "serverAuth");
  // Browsers match the address against this list and not the common name. The last entry is the
  // prefix "IP:" followed by "::1".
  addExtension(c.get(), ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  addExtension(c.get(), ca, NID_subject_key_identifier, "hash");
  addExtension(c.get(), ca, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(c.get(), caKey, EVP_sha256()) <= 0) opensslFailure("sign certificate");
  return c;
}

// Compares the path text only: "certs/../certs/a" equals "certs/a", but symbolic links are not
// resolved.
bool sameFile(const fs::path& a, const fs::path& b) {
  return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
}

void create(const fs::path& certificateFile, const fs::path& keyFile) {
  std::error_code ec;
  fs::create_directories(certsDir());
  fs::permissions(certsDir(), fs::perms::owner_all, ec);

  // The CA that the user may already trust is kept while it has time left.
  Cert ca;
  PKey caKey;
  if (fs::exists(localRootCaCertificateFile(), ec) && fs::exists(localRootCaKeyFile(), ec)) {
    ca = loadCertificate(localRootCaCertificateFile());
    caKey = loadKey(localRootCaKeyFile());
    // The stored pair is reused only if both files parse, the key belongs to the certificate and
    // more than 30 days remain. An empty ca is the signal to make a new pair.
    if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1 ||
        !validFor(ca.get(), kRenewBefore)) {
      ERR_clear_error();
      ca.reset();
    }
  }
  if (!ca) {
    caKey = newKey();
    ca = makeCa(caKey.get());
    // If the program stops between these two writes, the key no longer matches the old
    // certificate, and the check above rejects the pair next time.
    writeFileAtomic(localRootCaKeyFile(), pem(caKey.get()), 0600);
    writeFileAtomic(localRootCaCertificateFile(), pem(ca.get()), 0644);
  }
  PKey key = newKey();
  Cert server = makeServer(key.get(), ca.get(), caKey.get());
  writeFileAtomic(keyFile, pem(key.get()), 0600);
  writeFileAtomic(certificateFile, pem(server.get()) + pem(ca.get()), 0644);
}

}  // namespace

fs::path localRootCaCertificateFile() { return certsDir() / "localRootCA.pem"; }
fs::path localRootCaKeyFile() { return certsDir() / "localRootCA.key"; }
fs::path defaultTlsCertificateFile() { return certsDir() / "rootCertificate.pem"; }
fs::path defaultTlsKeyFile() { return certsDir() / "rootCA.key"; }

TlsBootstrap ensureDefaultTlsFiles(const fs::path& certificateFile, const fs::path& keyFile) {
  // Both paths must be the defaults: if just one is configured differently, neither file is
  // touched.
  if (!sameFile(certificateFile, defaultTlsCertificateFile()) || !sameFile(keyFile, defaultTlsKeyFile()))
    return TlsBootstrap::NotDefault;
  std::error_code ec;
  if (fs::exists(certificateFile, ec) && fs::exists(keyFile, ec)) {
    Cert current = loadCertificate(certificateFile);
    if (current && validFor(current.get(), kRenewBefore)) return TlsBootstrap::Present;
  }
  try {
    create(certificateFile, keyFile);
    return TlsBootstrap::Created;
  } catch (const std::exception& e) {
    console::error("Cannot make the local TLS certificate: {}", e.what());
    return TlsBootstrap::Failed;
  }
}

}  // namespace cvm
