#pragma once
// The web service's default TLS files. No private key ships with the program: when the configured
// certificate and key are the default paths and are missing, a root CA of this installation and a
// "localhost" certificate signed by it are made in-process (OpenSSL), in paths::dataDir()/certs:
//
//   rootCertificate.pem  the server certificate followed by the CA certificate (the chain)
//   rootCA.key           the server certificate's private key (0600)
//   localRootCA.pem      the CA certificate, the one a user imports to trust the service
//   localRootCA.key      the CA's private key (0600)
//
// A server certificate that is unreadable or about to expire is made again under the same CA, so a
// CA that the user trusts keeps working.
#include <filesystem>

namespace cvm {

std::filesystem::path defaultTlsCertificateFile();
// The root CA of this installation (it also signs the cameras' certificates).
std::filesystem::path localRootCaCertificateFile();
std::filesystem::path localRootCaKeyFile();
std::filesystem::path defaultTlsKeyFile();

enum class TlsBootstrap {
  NotDefault,  // a configured path is not the default: left alone
  Present,     // the default files exist and the certificate is valid
  Created,     // made now
  Failed,      // could not be made (a console line says why)
};

TlsBootstrap ensureDefaultTlsFiles(const std::filesystem::path& certificateFile,
                                   const std::filesystem::path& keyFile);

}  // namespace cvm
