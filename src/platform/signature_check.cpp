#include "platform/signature_check.hpp"

#include "platform/process.hpp"

namespace cvm {

namespace fs = std::filesystem;

Task<bool> verifyPssSignature(fs::path publicKey, fs::path signature, fs::path file) {
  // Absolute paths, so that no path can be read as an option.
  std::vector<std::string> argv{"openssl", "dgst", "-sha256", "-binary", "-sigopt", "rsa_padding_mode:pss",
                                "-verify", fs::absolute(publicKey).string(), "-signature",
                                fs::absolute(signature).string(), fs::absolute(file).string()};
  ProcessResult r = co_await runProcessAsync(std::move(argv));
  co_return r.ok() && r.out.find("Verified") != std::string::npos;
}

}  // namespace cvm
