#pragma once
// The maker's download server on loopback: HTTPS with a certificate of the test CA (trusted through
// SSL_CERT_FILE), files by path, a log of the paths asked for, and an RSA-PSS maker key made at test
// time whose public half is the assets' certs/firmware.pem.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/server/http_server.hpp"

namespace cvm::test {

class FakeDownloadServer {
 public:
  // Listens on 127.0.0.1 and writes the setting "downloadServer"; the key goes to <assets>/certs.
  FakeDownloadServer(const std::filesystem::path& work, const std::filesystem::path& assets);
  ~FakeDownloadServer();

  // https://localhost:<port>
  std::string base() const;
  // Serves body at path (status 200 unless given); dropped: the connection is closed unanswered.
  void put(const std::string& path, std::string body, unsigned status = 200);
  void drop(const std::string& path);
  // The manifest of pgc and its signature over signedText (the manifest itself when empty), made
  // with the maker key or, with otherKey, a key the program does not know; pkcs1 signs without PSS.
  void publishManifest(const std::string& pgc, const std::string& manifest, std::string signedText = "",
                       bool otherKey = false, bool pkcs1 = false);
  std::vector<std::string> requested() const;
  void clearRequested();
  Task<void> stop();

 private:
  std::filesystem::path work_;
  std::unique_ptr<http::HttpServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<unsigned, std::string>> files_;
  std::map<std::string, bool> dropped_;
  std::vector<std::string> requested_;
};

}  // namespace cvm::test
