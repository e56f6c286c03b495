#pragma once
// Keeps the HTTPS certificates that this installation's root issued to cameras valid for their
// current address: every 300 seconds a pass reads each known camera's certificate and, when one of
// ours no longer names the camera's address or is about to expire, has the camera make a signing
// request, signs it with the "openssl" program and the root, and uploads the result. Everything runs
// in the background and every failure is silent. A camera's self-signed factory certificate is judged
// as ours are (so a camera that still has it is given one of ours once it no longer fits); a
// certificate that another authority issued (a customer's own CA) is left alone.
//
// Certificate folder: paths::dataDir()/certificate, holding copies of the root ("rootCertificate.pem",
// "rootCA.key", made once from the per-installation root), openssl's serial file, and one folder per
// camera (its MAC without ":") with "certificateRequest.csr", "openssl.cnf" and "certificate.pem".
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_result.hpp"
#include "util/runtime.hpp"

namespace cvm {

// What a check makes of a camera's certificate.
enum class RenewalDecision {
  // Of a certificate of ours or the camera's self-signed factory certificate:
  keep,        // names the address, valid beyond the renewal margin
  renew,       // does not name the address, has no address list, or is (nearly) out of date
  notOurs,     // issued by another authority (a customer's own CA): left alone
  unreadable,  // not a PEM certificate
};
const char* toString(RenewalDecision decision);

class CertificateManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::seconds kPassInterval{300};
  // A certificate is renewed this long before it runs out.
  static constexpr std::chrono::hours kRenewBefore{1};

  // Forever: wait 300 seconds, then start a pass without waiting for it (none while one still runs).
  static Task<void> keepWatchingCertificateRenewal();
  // One pass over the cameras of "macAddressKeys", one after another. Never fails. A pass started
  // while another runs returns at once.
  static Task<void> checkCertificateForAllCamera();
  // Checks one camera and renews its certificate when needed. Never fails; the decision, or none
  // when the check could not be made.
  static Task<std::optional<RenewalDecision>> _checkCreateCertificate(std::shared_ptr<CameraAuthorization> record,
                                                                      std::string mac);
  // The certificate folder with the root copies, and the camera's folder.
  static void initialConfiguration(const std::string& mac);
  // Copies "rootCA.key" or "rootCertificate.pem" from the per-installation root into the
  // certificate folder when it is missing there; an existing copy is never replaced.
  static std::filesystem::path saveAssertFileInCertFolder(const std::string& fileName);
  // The camera's HTTPS certificate as PEM text, or the exchange's failure.
  static Task<Result<std::string>> getCertificateDetail(std::string mac, std::shared_ptr<CameraAuthorization> record);
  // The decision for a certificate (PEM) of a camera at `host`, against the root copy.
  static RenewalDecision renewalDecision(std::string_view certificatePem, std::string_view rootPem,
                                         std::string_view host, std::chrono::system_clock::time_point now);
  // Signing request, configuration, signing, upload; true when the camera took the certificate.
  static Task<bool> createUploadCertificate(std::shared_ptr<CameraAuthorization> record);
  static Task<Result<std::string>> createCSR(std::shared_ptr<CameraAuthorization> record);
  // Writes "openssl.cnf"; false when the stored address is not an IP literal (nothing is written).
  static bool createCNF(const CameraAuthorization& record);
  // The configuration text for a camera address (an IP literal) and the certificate host name.
  static std::string opensslConfiguration(const std::string& cameraIp, const std::string& certificateHost);
  // Runs openssl; true, or the failure ("Path not available" or openssl's error output).
  static Task<Result<Done>> openSslCommand(std::shared_ptr<CameraAuthorization> record);
  static Task<Result<Done>> uploadCertificate(std::shared_ptr<CameraAuthorization> record);
  static bool _saveToFile(const std::string& mac, const std::string& fileName, const std::string& text);
  static std::filesystem::path _createFolder(const std::string& mac);

  static std::filesystem::path certFolder();
  // The host name written into every camera certificate: the setting "certificateHostName", or the default.
  static std::string certificateHostName();

  // Tests: the time that validity is judged by (empty: the system clock).
  static void setClock(Clock clock);
};

}  // namespace cvm
