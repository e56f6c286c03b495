/*
 * Keeps the HTTPS certificates of the stored cameras signed by this installation's root. A
 * repeating pass reads each camera's certificate and judges it by issuer, address and dates. When
 * a new one is due, four steps follow: write the openssl configuration, fetch a signing request
 * from the camera, sign it and upload the result. The steps hand over through files in one folder
 * per camera, so their order is fixed. A camera that fails is simply judged again in the next
 * pass.
 */
#include "maintenance/certificate_manager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "core/server/tls_bootstrap.hpp"
#include "core/settings/preference_helper.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"
#include "util/time_limits.hpp"
#include "maintenance/camera_upload.hpp"
#include "maintenance/security_config.hpp"
#include "maintenance/stored_cameras.hpp"

// Once it has inlined Asio's allocation of a coroutine frame (optimised builds), GCC 12 warns of some
// frames here that their operator delete does not match their operator new, which is false. Off for
// this file only (it may share a unity batch), so that the warning still stands out elsewhere.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cvm {
namespace {

namespace fs = std::filesystem;
using kapi::KapiQuery;

// The root key and certificate lie in certFolder() and serve all cameras; the request,
// configuration and signed certificate lie in each camera's own folder, where a new run writes
// over them.
constexpr const char* kRootKey = "rootCA.key";
constexpr const char* kRootCertificate = "rootCertificate.pem";
constexpr const char* kRequestFile = "certificateRequest.csr";
constexpr const char* kConfigFile = "openssl.cnf";
constexpr const char* kCertificateFile = "certificate.pem";
constexpr const char* kHostNameSetting = "certificateHostName";
constexpr const char* kDefaultHostName = "xov-camera.local";

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
// Frees the list together with its entries, so a name taken from the list must not outlive it.
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Null when the text holds no readable certificate. The length is passed along because a
// string_view need not end in a zero byte.
Cert readCertificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed parse leaves entries in OpenSSL's error queue for this thread, where a later TLS call
  // could take them for its own.
  ERR_clear_error();
  return cert;
}

// Signed by the root: the issuer names it and its key verifies the signature.
bool issuedBy(X509* cert, X509* root) {
  EVP_PKEY* key = X509_get0_pubkey(root);
  // X509_check_issued compares names and extensions but not the signature, so X509_verify must
  // follow. It can return 0 or a negative value, hence the comparison with 1. The key is borrowed
  // from the certificate and not freed here.
  const bool ours = X509_check_issued(root, cert) == X509_V_OK && key && X509_verify(cert, key) == 1;
  ERR_clear_error();
  return ours;
}

// The camera's factory certificate: it names itself as its issuer and its own key verifies it. A
// certificate that a customer's authority issued under a name equal to its subject is not one.
bool selfSigned(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const bool self = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0 && key &&
                    X509_verify(cert, key) == 1;
  ERR_clear_error();
  return self;
}

// The subject alternative names hold the host: a DNS name of that text, or an IP address equal to it.
// None: there is no list at all.
std::optional<bool> namesHost(X509* cert, std::string_view host) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // OpenSSL also returns null for a list that it cannot decode or that occurs twice;
  // renewalDecision answers all these cases with a renewal.
  if (!names) return std::nullopt;
  const std::string hostText(host);
  unsigned char address[16];
  int addressSize = 0;
  if (inet_pton(AF_INET, hostText.c_str(), address) == 1) addressSize = 4;
  else if (inet_pton(AF_INET6, hostText.c_str(), address) == 1) addressSize = 16;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      // The comparison covers the whole stored length, so a zero byte inside the name does not cut
      // it short. It is exact: case counts and wildcards are not expanded.
      if (std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), std::size_t(ASN1_STRING_length(s))) ==
          host)
        return true;
    } else if (name->type == GEN_IPADD && addressSize > 0) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      if (ASN1_STRING_length(s) == addressSize && std::memcmp(ASN1_STRING_get0_data(s), address, addressSize) == 0)
        return true;
    }
  }
  return false;
}

// The replacement clock, shared by the whole process; while it is empty, now() uses the system
// clock.
CertificateManager::Clock& clock() {
  static CertificateManager::Clock c;
  return c;
}

std::chrono::system_clock::time_point now() { return clock() ? clock()() : std::chrono::system_clock::now(); }

// True while a pass is under way, also while it is suspended. It is a plain bool without a lock,
// so passes must share one thread.
bool& passRunning() {
  static bool running = false;
  return running;
}

// "AA:BB:CC:00:11:22" becomes "AABBCC001122"; the case of the letters stays, so one camera must be
// named in one spelling.
std::string folderName(std::string mac) {
  std::erase(mac, ':');
  return mac;
}

// None means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A host name of letters, digits, "-" and "." (it goes into the openssl configuration).
bool plainHostName(std::string_view name) {
  // 253 characters is the longest DNS name in text form. Line breaks and "=" fail the character
  // test below, so a stored name cannot add entries of its own to the configuration.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// The section's entries as "key=value" lines, without a line break after the last.
std::string formatAsString(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [k, v] : entries) {
    if (!out.empty()) out += '\n';
    out += k + "=" + v;
  }
  return out;
}

// The action is named from the camera's side: "read" returns its certificate, "download" makes it
// take a new one.
KapiQuery certificatePage(kapi::Literal action) {
  KapiQuery q("certificate.cgi");
  q.add("action", action.text()).add("certificateType", "HTTPS");
  return q;
}

// The signing request the camera is asked to make.
CsrSubject cameraSubject(const std::string& ip) {
  return CsrSubject{"UK", "ANT", "Marrowby", "Corvane", "Xov", "Xov CAMERA", "IP:" + ip, "", "", ""};
}

// "openssl x509 -req …" signing the request with the root for one day, with the extensions of
// "[ v3_req ]"; the serial file is made beside the root copy. (Built outside the coroutines: GCC 12
// cannot keep a braced list of temporaries in a coroutine frame.)
std::vector<std::string> signingCommand(const fs::path& request, const fs::path& root, const fs::path& key,
                                        const fs::path& out, const fs::path& config) {
  // openssl does not take over the extensions of the request by default, so the names in the
  // certificate come from the configuration file, not from what the camera asked for.
  return {"openssl", "x509", "-req", "-in", request, "-CA", root, "-CAkey", key, "-CAcreateserial", "-out", out,
          "-days", "1", "-extensions", "v3_req", "-extfile", config};
}

// Clears the flag of the running pass on every way out.
struct PassGuard {
  // Sets the flag without looking at it, so the caller must test passRunning() first, with no
  // co_await in between.
  PassGuard() { passRunning() = true; }
  ~PassGuard() { passRunning() = false; }
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;
};

}  // namespace

const char* toString(RenewalDecision decision) {
  switch (decision) {
    case RenewalDecision::keep: return "keep";
    case RenewalDecision::renew: return "renew";
    case RenewalDecision::notOurs: return "notOurs";
    case RenewalDecision::unreadable: return "unreadable";
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can warn
  // when a new decision is not handled.
  return "?";
}

// An empty function brings the system clock back.
void CertificateManager::setClock(Clock c) { clock() = std::move(c); }

fs::path CertificateManager::certFolder() { return paths::dataDir() / "certificate"; }

std::string CertificateManager::certificateHostName() {
  auto value = PreferenceHelper::read(kHostNameSetting);
  // A stored name that fails the check is passed over, not repaired: "cam_1" has an underscore and
  // gives the default name.
  return value && plainHostName(*value) ? *value : kDefaultHostName;
}

fs::path CertificateManager::_createFolder(const std::string& mac) {
  // The check comes before the text is used as a folder name.
  if (!kapi::isMacAddress(mac)) throw CustomError("Invalid MAC address");
  fs::path folder = certFolder() / folderName(mac);
  fs::create_directories(folder);
  return folder;
}

// Copies the installation's root key or certificate into certFolder() and returns the path of the
// copy. Any name other than the key's gets the certificate.
fs::path CertificateManager::saveAssertFileInCertFolder(const std::string& fileName) {
  const fs::path target = certFolder() / fileName;
  std::error_code ec;
  // An existing copy is returned as it is, without a comparison with its source.
  if (fs::exists(target, ec)) return target;
  const bool key = fileName == kRootKey;
  const fs::path source = key ? localRootCaKeyFile() : localRootCaCertificateFile();
  auto content = readText(source);
  if (!content) throw CustomError("The root certificate of this installation is not available: " + source.string());
  fs::create_directories(certFolder());
  // Made only when missing, and the key readable by its owner alone.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, key ? 0600 : 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + target.string());
  bool ok = true;
  for (std::size_t done = 0; ok && done < content->size();) {
    const ssize_t n = ::write(fd, content->data() + done, content->size() - done);
    if (n < 0 && errno == EINTR) continue;
    // write may take only part of the data, so the loop goes on from done. A result of 0 counts as
    // a failure, since repeating it might never end.
    ok = n > 0;
    if (ok) done += std::size_t(n);
  }
  // close stands first so that it also runs after a failed write; its own error can be the first
  // sign of lost data.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    // A partial file must go, because the next call would find it and take it for a finished copy.
    fs::remove(target, ec);
    throw CustomError("Failed to copy " + fileName);
  }
  return target;
}

// Must run before a certificate is judged or signed, as both need the root copies. It throws when
// the MAC is invalid or a copy cannot be made.
void CertificateManager::initialConfiguration(const std::string& mac) {
  _createFolder(mac);
  saveAssertFileInCertFolder(kRootKey);
  saveAssertFileInCertFolder(kRootCertificate);
}

bool CertificateManager::_saveToFile(const std::string& mac, const std::string& fileName, const std::string& text) {
  try {
    const fs::path file = _createFolder(mac) / fileName;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the test flushes the buffer, so that a full disk shows up as a failure here.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return true;
  } catch (const std::exception& e) {
    Log::d(std::string("Failed to save file: ") + e.what());
    return false;
  }
}

// The tests run from "may we touch it" to "is it due": readable, issued by our root or by itself,
// naming the host, and within its dates. Only a certificate that passes them all is kept, so a
// self-signed one that names the host and is in date stays too.
RenewalDecision CertificateManager::renewalDecision(std::string_view certificatePem, std::string_view rootPem,
                                                    std::string_view host, std::chrono::system_clock::time_point at) {
  Cert cert = readCertificate(certificatePem);
  if (!cert) return RenewalDecision::unreadable;
  Cert root = readCertificate(rootPem);
  // Ours, and the camera's self-signed factory certificate, are judged alike; a certificate that
  // another authority issued is left alone.
  if (!root || (!issuedBy(cert.get(), root.get()) && !selfSigned(cert.get()))) return RenewalDecision::notOurs;
  const auto named = namesHost(cert.get(), host);
  if (!named || !*named) return RenewalDecision::renew;
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  // The end is compared with a moment kRenewBefore ahead. If that were 6 hours, a certificate
  // ending at 12:00 would be kept at 05:59 and renewed from 06:00 on.
  std::time_t margin = std::chrono::system_clock::to_time_t(at + kRenewBefore);
  // X509_cmp_time returns -1 for equal times as well, and 0 only for a time it cannot read; 0
  // fails both tests and so leads to a renewal.
  const bool started = X509_cmp_time(X509_get0_notBefore(cert.get()), &t) < 0;
  const bool lasts = X509_cmp_time(X509_get0_notAfter(cert.get()), &margin) > 0;
  return started && lasts ? RenewalDecision::keep : RenewalDecision::renew;
}

// Signing uses "[ v3_req ]", which takes its names from "[alt_names]". IP.1 there is the address
// that namesHost looks for in the next pass; without it the new certificate would be renewed every
// time.
std::string CertificateManager::opensslConfiguration(const std::string& cameraIp, const std::string& host) {
  using Section = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Section>> sections{
      {"[dn]", {{"CN", host}}},
      {"[req]", {{"distinguished_name", "dn"}}},
      {"[EXT]", {{"subjectAltName", "DNS:" + host}, {"keyUsage", "digitalSignature"}, {"extendedKeyUsage", "serverAuth"}}},
      {"[req_ext]", {{"subjectAltName", "@alt_names"}}},
      {"[ v3_ca ]",
       {{"basicConstraints", "CA:TRUE"},
        {"keyUsage", "digitalSignature, keyEncipherment"},
        {"extendedKeyUsage", "serverAuth"},
        {"authorityKeyIdentifier", "keyid,issuer"}}},
      {"[ v3_req ]", {{"keyUsage", "critical, digitalSignature, keyEncipherment"}, {"subjectAltName", "@alt_names"}}},
      {"[alt_names]", {{"IP.1", cameraIp}, {"DNS.1", host}, {"DNS.2", "localhost"}}},
  };
  std::string out;
  for (const auto& [header, entries] : sections) {
    // formatAsString ends without a line break, so one is put before every section but the first.
    if (!out.empty()) out += '\n';
    out += header + "\n" + formatAsString(entries);
  }
  return out;
}

// False stands for an address that is no IP literal as well as for a failed write; the caller
// stops in both cases.
bool CertificateManager::createCNF(const CameraAuthorization& record) {
  const std::string ip = record.ip.value_or("");
  if (!kapi::isIpLiteral(ip)) return false;
  return _saveToFile(record.mac, kConfigFile, opensslConfiguration(ip, certificateHostName()));
}

Task<Result<std::string>> CertificateManager::getCertificateDetail(std::string mac,
                                                                    std::shared_ptr<CameraAuthorization> record) {
  KapiQuery query = certificatePage("read");
  std::string url = co_await kapi::sharedSenderUrl(mac, record->ip.value_or(""), std::move(query));
  // mac is moved only here, because building the URL still needed it. The body is not examined: a
  // page that is no certificate is later judged unreadable.
  FetchResult result = co_await CommonUtils::callApiAndXmlResponse(std::move(url), std::move(mac));
  co_return result;
}

Task<Result<std::string>> CertificateManager::createCSR(std::shared_ptr<CameraAuthorization> record) {
  const std::string ip = record->ip.value_or("");
  KapiQuery query = GenerateCsr::csrQuery(cameraSubject(ip));
  std::string url = co_await kapi::sharedSenderUrl(record->mac, ip, std::move(query));
  FetchResult result = co_await CommonUtils::callApiAndXmlResponse(std::move(url), record->mac);
  if (result.isError()) co_return result;
  // An error text can arrive in a reply that counts as a success. It is caught before the save, so
  // that it never reaches openssl as a signing request.
  if (kapi::hasErrorLine(result.value())) co_return Failure{FailureKind::cameraError, result.value()};
  if (!_saveToFile(record->mac, kRequestFile, result.value()))
    co_return Failure{FailureKind::cameraError, "Failed to save file: " + std::string(kRequestFile)};
  co_return result;
}

// Needs the root copies, the configuration and the request on disk, so it runs after
// initialConfiguration, createCNF and createCSR.
Task<Result<Done>> CertificateManager::openSslCommand(std::shared_ptr<CameraAuthorization> record) {
  const fs::path folder = certFolder() / folderName(record->mac);
  const fs::path key = certFolder() / kRootKey, root = certFolder() / kRootCertificate;
  const fs::path request = folder / kRequestFile, config = folder / kConfigFile, out = folder / kCertificateFile;
  std::error_code ec;
  const bool present = fs::exists(key, ec) && fs::exists(root, ec) && fs::exists(request, ec) && fs::exists(config, ec);
  if (!present) co_return Failure{FailureKind::badInput, "Path not available"};
  std::vector<std::string> argv = signingCommand(request, root, key, out, config);
  ProcessResult ran = co_await runProcessAsync(std::move(argv));
  if (ran.ok()) co_return Done{};
  // A program that ran reports through its error output; one that could not be started has only
  // startError.
  co_return Failure{FailureKind::cameraError, ran.started ? ran.err : ran.startError};
}

Task<Result<Done>> CertificateManager::uploadCertificate(std::shared_ptr<CameraAuthorization> record) {
  auto bytes = readText(certFolder() / folderName(record->mac) / kCertificateFile);
  if (!bytes) co_return Failure{FailureKind::badInput, "Path not available"};
  CameraUpload upload;
  KapiQuery query = certificatePage("download");
  upload.url = co_await kapi::sharedSenderUrl(record->mac, record->ip.value_or(""), std::move(query));
  upload.fieldName = "name";
  upload.fileName = kCertificateFile;
  upload.bytes = std::move(*bytes);
  // These become headers of the HTTP request itself; the part inside the body has its own
  // Content-Disposition.
  upload.extraHeaders.add("Content-Disposition", "form-data");
  upload.extraHeaders.add("name", kCertificateFile);
  upload.extraHeaders.add("filename", kCertificateFile);
  CameraLogin login{record->userName, record->password};
  net::HttpResponse reply = co_await uploadToCamera(std::move(login), std::move(upload));
  // uploadToCamera returns whatever the camera answered, so the status is judged here, and then
  // the body, since a 200 can still carry an error.
  if (reply.status != 200) co_return Failure{FailureKind::cameraError, "not get success " + std::to_string(reply.status)};
  if (kapi::hasErrorLine(reply.body)) co_return Failure{FailureKind::cameraError, reply.body};
  co_return Done{};
}

// True only when the camera accepted the new certificate. Each step gets its own shared pointer to
// the record, which keeps it alive while the step is suspended.
Task<bool> CertificateManager::createUploadCertificate(std::shared_ptr<CameraAuthorization> record) {
  try {
    // The configuration first: a camera whose stored address is not an IP literal is asked nothing.
    if (!createCNF(*record)) co_return false;
    Result<std::string> request = co_await createCSR(record);
    if (request.isError()) co_return false;
    Result<Done> signedOk = co_await openSslCommand(record);
    if (signedOk.isError()) {
      Log::d("camera certificate not signed: " + signedOk.error());
      co_return false;
    }
    Result<Done> uploaded = co_await uploadCertificate(record);
    co_return uploaded.isSuccess();
  } catch (const std::exception&) {
  }
  co_return false;
}

// None means that no judgement was possible: no record, no answer from the camera, no readable
// root, or an exception on the way.
Task<std::optional<RenewalDecision>> CertificateManager::_checkCreateCertificate(
    std::shared_ptr<CameraAuthorization> record, std::string mac) {
  if (!record) co_return std::nullopt;
  try {
    initialConfiguration(mac);
    Result<std::string> certificate = co_await getCertificateDetail(mac, record);
    if (certificate.isError()) co_return std::nullopt;
    const auto root = readText(certFolder() / kRootCertificate);
    if (!root) co_return std::nullopt;
    const RenewalDecision decision =
        renewalDecision(certificate.value(), *root, record->ip.value_or(""), now());
    // The outcome is not passed on, so "renew" says that a renewal was due, not that it succeeded.
    if (decision == RenewalDecision::renew) co_await createUploadCertificate(record);
    co_return decision;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// Works through the cameras one after another. A call that finds a pass under way returns at once.
Task<void> CertificateManager::checkCertificateForAllCamera() {
  if (passRunning()) co_return;
  PassGuard guard;
  try {
    const auto macs = storedCameraMacs();
    if (!macs) co_return;
    for (const auto& mac : *macs) {
      auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
      // Exceptions raised while a camera is checked are caught inside this call, so the loop goes
      // on to the next one.
      co_await _checkCreateCertificate(std::move(record), mac);
    }
  } catch (const std::exception&) {
  }
}

// Never returns. The first pass starts one interval after the call, and each pass runs detached,
// so a slow one does not delay the timer; if it is still busy at the next turn, the new pass ends
// at the flag.
Task<void> CertificateManager::keepWatchingCertificateRenewal() {
  for (;;) {
    co_await sleepFor(kPassInterval);
    spawnDetached(checkCertificateForAllCamera(), "camera certificate renewal");
  }
}

}  // namespace cvm

#pragma GCC diagnostic pop
