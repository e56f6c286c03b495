// Security commissioning, protocols and ports, stream authentication, the camera's HTTPS certificate.
#include "maintenance/maintenance_routes.hpp"
#include "maintenance/result_route.hpp"
#include "maintenance/security_config.hpp"

namespace cvm {

// Routes on resultRoute give their lambda only the request; those on cameraRoute also give it a
// CameraTarget, which is moved into the call. The lambdas only turn parameters into arguments and
// return the task, so rules such as the port range are kept behind the call.
void registerSecurityRoutes(RouteTable& t) {
  using C = SecurityConfig;
  t.get("/api/updateSecurity", resultRoute([](const Request& r) {
          // The seven values fill SecurityRequest by position and share one type, so swapping two
          // would still compile and could pass the host id as the security level. An absent
          // parameter stays an empty optional.
          return C::updateStandardSecurityMode(SecurityRequest{r.param("ipaddress"), r.param("mac"), r.param("userName"),
                                                               r.param("password"), r.param("securityLevel"),
                                                               r.param("hostid"), r.param("securityProfile")});
        }));
  t.get("/api/getSecurityProfile",
        resultRoute([](const Request& r) { return C::getSecurityProfileName(r.param("mac")); }));

  t.get("/api/updateSecurityHTTPsPortNumber", cameraRoute([](CameraTarget c, const Request& r) {
          return C::updateSecurityHTTPsPortNumber(std::move(c), r.require("httpsPortNumber"));
        }));
  t.get("/api/updateSecurityHTTPPortNumber", cameraRoute([](CameraTarget c, const Request& r) {
          return C::updateSecurityHTTPPortNumber(std::move(c), r.require("httpPortNumber"));
        }));
  t.get("/api/updateHttpHttps", cameraRoute([](CameraTarget c, const Request& r) {
          // Here typeOfAuth carries the protocol; the authentication route below uses the same
          // parameter name for its own value.
          return C::updateSecurityHTTP_HTTP(std::move(c), r.require("typeOfAuth"));
        }));
  t.get("/api/updateAuthentication", cameraRoute([](CameraTarget c, const Request& r) {
          // isBulk keeps its default of false, so the entered password is compared.
          return C::updateSecurityAuthentication(std::move(c), r.require("typeOfAuth"), r.require("enteredPassword"));
        }));
  t.get("/api/updateVideoAuthenticate", cameraRoute([](CameraTarget c, const Request& r) {
          return C::updateSecurityVideoAuthenticate(std::move(c), r.require("enableVideoAuthenticate"),
                                                    r.require("enteredPassword"));
        }));
  t.get("/api/getSecurityConfigData",
        cameraRoute([](CameraTarget c, const Request&) { return C::getSecurityConfigData(std::move(c)); }));

  t.get("/api/generateCsr", cameraRoute([](CameraTarget c, const Request& r) {
          // Filled by position again, in the field order of CsrSubject. The csrSan values are read
          // with require like the rest.
          CsrSubject s{r.require("csrCountry"), r.require("csrProvince"), r.require("csrLocality"),
                       r.require("csrOrganization"), r.require("csrOu"), r.require("csrCName"),
                       r.require("csrSan_0"), r.require("csrSan_1"), r.require("csrSan_2"), r.require("csrSan_3")};
          return GenerateCsr::generateCsr(std::move(c), std::move(s));
        }));
  t.get("/api/getViewSecurityCertificate",
        cameraRoute([](CameraTarget c, const Request&) { return C::getViewCertificateApi(std::move(c)); }));
  t.get("/api/deleteCertificateApi",
        cameraRoute([](CameraTarget c, const Request&) { return C::deleteCertificateApi(std::move(c)); }));
  t.post("/api/postSecurityCertificate", cameraRoute([](CameraTarget c, const Request& r) {
           // The upload reads its form part from the request, which is passed by reference and so
           // must outlive the task.
           return C::postSecurityCertificate(r, std::move(c));
         }));
}

}  // namespace cvm
