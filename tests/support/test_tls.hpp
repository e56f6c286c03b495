#pragma once
// TLS peers on loopback that the program must trust: a CA and a "localhost" certificate made once
// per test run, trusted through SSL_CERT_FILE (which every validating client of the program honours).
#include <filesystem>
#include <string>

namespace cvm::test {

struct TestTls {
  std::filesystem::path folder;
  std::string certificateChainPem;
  std::string privateKeyPem;
};

// Made on first use; sets SSL_CERT_FILE to its CA.
const TestTls& testTls();

}  // namespace cvm::test
