// WWW-Authenticate challenges: the scheme choice, the Digest reader and the header it leads to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/camera/auth_logging_http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // A NUL splits the input into several header values.
  std::vector<std::string> values;
  for (std::size_t from = 0;;) {
    const auto nul = text.find('\0', from);
    values.push_back(text.substr(from, nul == std::string::npos ? std::string::npos : nul - from));
    if (nul == std::string::npos) break;
    from = nul + 1;
  }
  for (const auto& challenge : cvm::parseChallenges(values)) (void)challenge.param("realm");
  cvm::DigestAuthClient client("admin", "secret", values, nullptr, [] { return std::string("0a4f113b"); });
  try {
    (void)client.nextAuthorization("GET", "http://192.0.2.1/kAPI/param.cgi?a=b", "");
    client.readChallenge(values);
    (void)client.nextAuthorization("POST", "http://192.0.2.1/x", "body");
  } catch (const std::exception&) {
    // Unsupported algorithm, no realm: refused as the client refuses them.
  }
  return 0;
}
