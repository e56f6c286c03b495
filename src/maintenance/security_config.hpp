#pragma once
// A camera's security: commissioning to a security level (with the profile name that the record
// keeps), protocols, ports and stream authentication, and its HTTPS certificate.
#include <optional>
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/camera/kapi_query.hpp"
#include "core/routes/reply.hpp"
#include "core/routes/request.hpp"
#include "util/runtime.hpp"
#include "maintenance/camera_text.hpp"

namespace cvm {

// What the commissioning did.
struct SecurityCommissioning {
  enum class Outcome {
    alreadyUpdated,   // configured, same login, same profile: nothing changed
    profileRecorded,  // configured, same login: only the profile name was stored
    passwordChanged,  // Standard: the login user's password changed; `data` is the camera's answer
    userCommissioned  // Enhanced: the administrator set up; `keys` from the camera's last answer
  };
  Outcome outcome = Outcome::profileRecorded;
  std::string data;
  OrderedPairs keys;
};
// alreadyUpdated: 200 {"status": false, "error": "Sorry! Profile Already Updated"}; otherwise
// 200 {"status": true} with "data" or the keys.
Reply toReply(const Result<SecurityCommissioning>& result);

// The arguments of the commissioning; absent values are absent.
struct SecurityRequest {
  std::optional<std::string> ip, mac, userName, password, securityLevel, hostId, securityProfile;
};

struct SecurityProfileName {
  std::optional<std::string> name;
};
// 200 {"status": true, "securityProfileName": <name or null>}
Reply toReply(const Result<SecurityProfileName>& result);

class SecurityConfig {
 public:
  // Brings the camera to "Standard" or "Enhanced" and stores the profile name. Security level,
  // configuration status and profile name are set only when the camera took the login step.
  // Failures: "Invalid data format: <text>".
  static Task<Result<SecurityCommissioning>> updateStandardSecurityMode(SecurityRequest request);
  static Task<Result<SecurityProfileName>> getSecurityProfileName(std::optional<std::string> mac);

  // Ports 1 to 65535; the record takes the port once the camera has accepted it.
  static Task<Result<CameraText>> updateSecurityHTTPsPortNumber(CameraTarget camera, std::string port);
  static Task<Result<CameraText>> updateSecurityHTTPPortNumber(CameraTarget camera, std::string port);
  // "Both", "HTTP" or "HTTPS"; the record takes the scheme once the camera has accepted it.
  static Task<Result<CameraText>> updateSecurityHTTP_HTTP(CameraTarget camera, std::string protocol);
  // Outside bulk runs, enteredPassword must equal the program's password for the camera.
  static Task<Result<CameraText>> updateSecurityAuthentication(CameraTarget camera, std::string value,
                                                               std::string enteredPassword, bool isBulk = false);
  static Task<Result<CameraText>> updateSecurityVideoAuthenticate(CameraTarget camera, std::string value,
                                                                  std::string enteredPassword, bool isBulk = false);
  static Task<Result<OrderedPairs>> getSecurityConfigData(CameraTarget camera);

  // The camera's HTTPS certificate: view, delete, upload of the form part "file".
  static Task<Result<CameraText>> getViewCertificateApi(CameraTarget camera);
  static Task<Result<CameraText>> deleteCertificateApi(CameraTarget camera);
  static Task<Result<CameraText>> postSecurityCertificate(const Request& request, CameraTarget camera);
};

// The subject of a certificate signing request.
struct CsrSubject {
  std::string country, province, locality, organization, ou, cName, san0, san1, san2, san3;
};

class GenerateCsr {
 public:
  static Task<Result<CameraText>> generateCsr(CameraTarget camera, CsrSubject subject);
  static Task<FetchResult> generateCsrXML(CameraTarget camera, CsrSubject subject);
  // "certificate.cgi?action=create&Certificate.CSR.Country=…" with every field encoded.
  static kapi::KapiQuery csrQuery(const CsrSubject& subject);
};

}  // namespace cvm
