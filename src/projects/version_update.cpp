// The application's update check: a version manifest and its signature from the download server,
// verified with the maker's public key before an update is reported.
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/camera/http_transport.hpp"
#include "core/settings/preference_helper.hpp"
#include "platform/paths.hpp"
#include "platform/signature_check.hpp"
#include "projects/user_feedback.hpp"

// Once it has inlined Asio's allocation of a coroutine frame (optimised builds), GCC 12 warns of some
// frames here that their operator delete does not match their operator new, which is false. Off for
// this file only (it may share a unity batch), so that the warning still stands out elsewhere.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cvm {
namespace {

namespace fs = std::filesystem;

std::string manifestText(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw std::invalid_argument(std::string("manifest has no text \"") + key + "\"");
  return it->get<std::string>();
}

// The leading decimal digits of one dotted part, without leading zeros ("" for none).
std::string_view numericPart(std::string_view part) {
  std::size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  part = part.substr(0, n);
  while (!part.empty() && part.front() == '0') part.remove_prefix(1);
  return part;
}

std::vector<std::string_view> dottedParts(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = v.find('.');
    parts.push_back(numericPart(v.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

// -1, 0 or 1 for decimal digit runs of any length.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

void writeFile(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + file.string());
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot load asset " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The working folders of the checks now running. Each check has one of its own under
// "version_update", so that two checks at once never verify each other's files.
std::set<fs::path>& runningChecks() {
  static std::set<fs::path> folders;
  return folders;
}

struct CheckFolder {
  fs::path path;
  explicit CheckFolder(const fs::path& parent) {
    fs::create_directories(parent);
    std::string name = (parent / "check-XXXXXX").string();
    if (!::mkdtemp(name.data())) throw std::system_error(errno, std::generic_category(), "Cannot create a folder in " + parent.string());
    path = name;
    runningChecks().insert(path);
  }
  ~CheckFolder() { runningChecks().erase(path); }
  CheckFolder(const CheckFolder&) = delete;
  CheckFolder& operator=(const CheckFolder&) = delete;
};

// Only the latest failed check's files stay for a look: earlier ones go, unless their check still runs.
void removeEarlierFolders(const fs::path& parent, const fs::path& kept) {
  std::error_code ec;
  std::vector<fs::path> earlier;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
    if (it->path() != kept && !runningChecks().contains(it->path())) earlier.push_back(it->path());
  for (const auto& folder : earlier) fs::remove_all(folder, ec);
}

Reply failure(const std::string& error) { return Reply::json({{"status", false}, {"error", error}}, 500); }

Task<net::HttpResponse> download(std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  net::FetchOptions options;
  options.verifyPeer = true;
  co_return co_await net::fetch(std::move(request), options);
}

}  // namespace

VersionUpdateManifest VersionUpdateManifest::fromJson(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) throw std::invalid_argument("manifest is not a JSON object");
  return {manifestText(j, "version"), manifestText(j, "download_url"), manifestText(j, "cloud_release_date")};
}

bool VersionUpdateManifest::isNewerThan(const std::string& appVersion) const {
  auto mine = dottedParts(version), theirs = dottedParts(appVersion);
  for (std::size_t i = 0; i < std::max(mine.size(), theirs.size()); ++i) {
    int c = compareNumbers(i < mine.size() ? mine[i] : "", i < theirs.size() ? theirs[i] : "");
    if (c != 0) return c > 0;
  }
  return false;
}

Task<Reply> UserFeedBack::checkForVersionUpdate(std::string appVersion) {
  std::string error;
  try {
    auto server = PreferenceHelper::read(kDownloadServerSetting);
    if (!server || server->empty()) throw std::runtime_error("the setting \"downloadServer\" is not set");
    while (!server->empty() && server->back() == '/') server->pop_back();

    std::string manifestUrl = *server + kManifestPath, signatureUrl = *server + kSignaturePath;
    net::HttpResponse manifestReply = co_await download(std::move(manifestUrl));
    if (manifestReply.status != 200) co_return failure("Failed to fetch manifest");
    const auto manifest = VersionUpdateManifest::fromJson(manifestReply.body);
    if (!manifest.isNewerThan(appVersion))
      co_return Reply::json({{"status", false}, {"message", "App is already up to date"}});

    const fs::path parent = paths::home() / "version_update";
    const CheckFolder check(parent);
    const fs::path& folder = check.path;
    const fs::path manifestFile = folder / "manifest.json", signatureFile = folder / "manifest.sig",
                   keyFile = folder / "versionUpdate.pem";
    writeFile(manifestFile, manifestReply.body);

    net::HttpResponse signatureReply = co_await download(std::move(signatureUrl));
    if (signatureReply.status != 200) co_return failure("Failed to fetch signature");
    writeFile(signatureFile, signatureReply.body);

    writeFile(keyFile, readFile(paths::assetsDir() / "certs" / "versionUpdate.pem"));
    if (!fs::exists(keyFile)) co_return failure("PEM file not found at " + keyFile.string());

    const bool verified = co_await verifyPssSignature(keyFile, signatureFile, manifestFile);
    if (!verified) {
      removeEarlierFolders(parent, folder);
      co_return failure("Manifest signature verification failed");
    }
    // What is reported is what was verified: the manifest file's bytes.
    std::ifstream in(manifestFile, std::ios::binary);
    const auto verifiedManifest = VersionUpdateManifest::fromJson(std::string(std::istreambuf_iterator<char>(in), {}));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::remove(parent, ignored);  // only when no other check's folder is left in it
    co_return Reply::json(
        {{"status", true}, {"latest_version", verifiedManifest.version}, {"download_url", verifiedManifest.download_url}});
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return failure("Unexpected error: " + error);
}

}  // namespace cvm

#pragma GCC diagnostic pop
