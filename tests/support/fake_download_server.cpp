/*
 * Serves in-memory files over HTTPS on a loopback port and signs manifests with RSA keys made by
 * the openssl command. The constructor starts the server, stores its address in the settings and
 * creates two keys, exporting the public half of only one. Tests then change the file table while
 * the request handler reads it, so a single mutex covers the files, the dropped paths and the
 * request log.
 */
#include "support/fake_download_server.hpp"

#include <fstream>
#include <stdexcept>

#include "core/settings/settings_store.hpp"
#include "platform/process.hpp"
#include "support/test_helpers.hpp"
#include "support/test_tls.hpp"

namespace cvm::test {
namespace {

namespace fs = std::filesystem;

// The message names only the subcommand, such as "genpkey", so argv needs at least two elements.
void run(const std::vector<std::string>& argv) {
  if (!runProcess(argv).ok()) throw std::runtime_error("openssl failed: " + argv[1]);
}

}  // namespace

FakeDownloadServer::FakeDownloadServer(const fs::path& work, const fs::path& assets) : work_(work) {
  http::ServerOptions options;
  options.tls = http::TlsFiles{testTls().certificateChainPem, testTls().privateKeyPem};
  server_ = std::make_unique<http::HttpServer>(
      cvm::loop().get_executor(),
      [this](Request& r) -> Task<Reply> {
        // Stands unless the table has the path.
        std::pair<unsigned, std::string> file{404, "Not Found"};
        bool drop = false;
        {
          std::lock_guard lock(mutex_);
          // Logged before the lookup, so missing and dropped paths show up too. The slash is added
          // to match the table's keys.
          requested_.push_back("/" + r.path);
          // Copied under the lock, so a later put() cannot alter a reply in progress.
          if (auto it = files_.find("/" + r.path); it != files_.end()) file = it->second;
          drop = dropped_.contains("/" + r.path);
        }
        // A drop wins even when a file exists at the path.
        if (drop) throw http::DropConnection{};
        co_return Reply::bytes(file.first, std::move(file.second), "application/octet-stream");
      },
      options);
  // Port 0 lets the system choose, so base() is meaningful only from here on.
  server_->listen("127.0.0.1", 0);
  SettingsStore::instance().writeNow("downloadServer", base() + "/");
  fs::create_directories(work_);
  fs::create_directories(assets / "certs");
  for (const char* name : {"maker.pem", "other.pem"})
    run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", (work_ / name).string()});
  // Only maker.pem's public half is exported; signatures by other.pem therefore do not verify
  // against it.
  run({"openssl", "pkey", "-in", (work_ / "maker.pem").string(), "-pubout", "-out", (assets / "certs" / "firmware.pem").string()});
}

FakeDownloadServer::~FakeDownloadServer() = default;

std::string FakeDownloadServer::base() const { return "https://localhost:" + std::to_string(server_->port()); }

void FakeDownloadServer::put(const std::string& path, std::string body, unsigned status) {
  std::lock_guard lock(mutex_);
  files_[path] = {status, std::move(body)};
  // Publishing a path again also lifts an earlier drop.
  dropped_.erase(path);
}

void FakeDownloadServer::drop(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The stored file stays in the table, hidden until put() replaces it.
  dropped_[path] = true;
}

void FakeDownloadServer::publishManifest(const std::string& pgc, const std::string& manifest, std::string signedText,
                                         bool otherKey, bool pkcs1) {
  const fs::path text = work_ / "signed", sig = work_ / "sig";
  // The temporary stream closes at the end of this statement, so openssl reads the full text.
  // Passing a different signedText yields a signature that does not fit the served manifest.
  std::ofstream(text, std::ios::binary) << (signedText.empty() ? manifest : signedText);
  std::vector<std::string> argv{"openssl", "dgst", "-sha256"};
  // For RSA keys openssl dgst uses PKCS#1 v1.5 padding unless told otherwise.
  if (!pkcs1) argv.insert(argv.end(), {"-sigopt", "rsa_padding_mode:pss"});
  argv.insert(argv.end(), {"-sign", (work_ / (otherKey ? "other.pem" : "maker.pem")).string(), "-out", sig.string(), text.string()});
  run(argv);
  put("/Corvane/" + pgc + "/manifest/manifest.json", manifest);
  put("/Corvane/" + pgc + "/manifest/manifestExternal.sig", slurp(sig));
}

std::vector<std::string> FakeDownloadServer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void FakeDownloadServer::clearRequested() {
  std::lock_guard lock(mutex_);
  requested_.clear();
}

Task<void> FakeDownloadServer::stop() { co_await server_->stop(); }

}  // namespace cvm::test
