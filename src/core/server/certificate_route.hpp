#pragma once
// GET /api/certificate: answers "Success" at once and then makes a local root CA with the "openssl"
// program, one step after the other in the data folder (paths::dataDir()):
//
//   generateRootCAKey          rootCA.key (RSA 2048, 0600)
//   generateRootCACertificate  rootCA.pem (self-signed, 3650 days)
//   signCertificateRequest     certificate.pem from request.csr, when the user put one there
//   extractPublicCertificate   public.crt (the root certificate again)
//   runCommand                 opens public.crt for the user (xdg-open), or prints its path
//
// A step runs only when the one before succeeded; failures end the chain silently. Calls do not
// overlap: a call made while a chain runs waits for it, since both work on the same files.
#include "core/routes/route_table.hpp"
#include "util/runtime.hpp"

namespace cvm {

class LocalRootCertificate {
 public:
  // Each step: true when the next one may run.
  static Task<bool> generateRootCAKey();
  static Task<bool> generateRootCACertificate();
  static Task<bool> signCertificateRequest();
  static Task<bool> extractPublicCertificate();
  static Task<void> runCommand();

  // The whole chain, after any chain that is still running.
  static Task<void> run();
};

Handler certificateRouteHandler();
void registerCertificateRoute(RouteTable& routes);

}  // namespace cvm
