// Firmware images: downloaded once per product group into the cache, checked against the manifest
// that named them, installed on a camera; the download state kept in the camera's record.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <map>
#include <mutex>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/http_transport.hpp"
#include "maintenance/firmware_upgrade.hpp"
#include "maintenance/maintenance_failures.hpp"
#include "util/digest.hpp"

namespace cvm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Failure badParameter() { return Failure{FailureKind::badInput, "Invalid parameter"}; }

// The SHA-256 of a file, read in pieces.
std::string sha256HexOfFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CustomError("firmware file not found: " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  std::vector<char> piece(std::size_t(1) << 20);
  while (in) {
    in.read(piece.data(), std::streamsize(piece.size()));
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), piece.data(), std::size_t(in.gcount())) != 1)
      throw std::runtime_error("SHA-256 failed");
  }
  if (in.bad()) throw CustomError("firmware file could not be read: " + file.string());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw std::runtime_error("SHA-256 failed");
  return toHex(md, len);
}

// An image against the manifest: its size, and its digest (computed only when the manifest gives one).
template <class Digest>
void requireMatches(const FirmwareModel& model, std::uint64_t size, Digest digest) {
  if (std::int64_t(size) != model.update_size)
    throw CustomError("firmware file does not match its manifest: " + std::to_string(size) + " bytes, expected " +
                      std::to_string(model.update_size));
  if (model.sha256 && digest() != *model.sha256)
    throw CustomError("firmware file does not match its manifest: SHA-256 differs");
}

// What tells one content of a file on disk from another: a file written, replaced or touched since
// differs in one of these (the change time cannot be set back by a user).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stampOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// An image on disk against its manifest, before it is installed. A digest that matched is remembered
// with the file's stamp, so that installing one image on many cameras reads it through once; the
// checks of one moment wait for each other for that reason.
void requireImageMatches(const FirmwareModel& model, const fs::path& image) {
  static std::mutex mutex;
  static std::map<fs::path, std::pair<FileStamp, std::string>> verified;  // image -> stamp, digest
  const auto digest = [&] { return sha256HexOfFile(image); };
  if (!model.sha256) return requireMatches(model, fs::file_size(image), digest);
  const std::lock_guard lock(mutex);
  const std::optional<FileStamp> stamp = stampOf(image);
  const auto known = verified.find(image);
  if (stamp && known != verified.end() && known->second.first == *stamp && known->second.second == *model.sha256 &&
      std::int64_t(stamp->size) == model.update_size)
    return;
  verified.erase(image);
  requireMatches(model, fs::file_size(image), digest);
  if (stamp && stampOf(image) == stamp) verified[image] = {*stamp, *model.sha256};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, std::string_view bytes, const fs::path& where) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + where.string());
    bytes.remove_prefix(std::size_t(n));
  }
  if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + where.string());
}

}  // namespace

// The file is written unnamed (O_TMPFILE) and linked in when complete; where the file system cannot
// do that, a hidden temporary file of a unique name is renamed.
void firmware::placeFile(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  Fd file;
  file.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (file.fd >= 0) {
    writeAll(file.fd, bytes, target);
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno == EEXIST) {  // another download of the same image finished first: put ours over it
      const fs::path aside = folder / ("." + target.filename().string() + ".new");
      ::unlink(aside.c_str());
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, aside.c_str(), AT_SYMLINK_FOLLOW) == 0 &&
          ::rename(aside.c_str(), target.c_str()) == 0)
        return;
      ::unlink(aside.c_str());
    }
    throw std::system_error(errno, std::generic_category(), "Cannot write " + target.string());
  }
  std::string name = (folder / ("." + target.filename().string() + ".part-XXXXXX")).string();
  file.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (file.fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + target.string());
  try {
    writeAll(file.fd, bytes, target);
    if (::rename(name.c_str(), target.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "Cannot write " + target.string());
  } catch (...) {
    ::unlink(name.c_str());
    throw;
  }
}

namespace {

// The cameras whose firmware work runs in this program: an entry for each download or installation
// (a camera may be asked for two at once).
std::multiset<std::string>& camerasAtWork() {
  static std::multiset<std::string> macs;
  return macs;
}

// An image being fetched, shared by every camera that asks for it meanwhile: an image is downloaded
// once however many cameras install it at the same time. `done` is cancelled when it ends.
struct ImageDownload {
  explicit ImageDownload(asio::any_io_executor ex) : done(std::move(ex)) { done.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer done;
  bool finished = false;
  std::exception_ptr error;
};

std::map<fs::path, std::shared_ptr<ImageDownload>>& imageDownloads() {
  static std::map<fs::path, std::shared_ptr<ImageDownload>> running;
  return running;
}

Task<void> fetchImage(fs::path image, FirmwareModel model) {
  net::HttpRequest request;
  request.url = model.firmware;
  net::FetchOptions options;
  options.verifyPeer = true;
  options.maxBody = std::size_t(model.update_size);  // a longer image is not the manifest's
  options.totalTimeout = 30min;
  net::HttpResponse reply = co_await net::fetch(std::move(request), options);
  if (reply.status != 200) throw CustomError("firmware file not downloaded");
  auto place = [image, model, body = std::move(reply.body)] {
    requireMatches(model, body.size(), [&] { return sha256Hex(body); });
    firmware::placeFile(image, body);
  };
  co_await runBlocking(std::move(place));
}

// Fetches the image, or waits for the fetch of it that is already running.
Task<void> fetchImageOnce(fs::path image, FirmwareModel model) {
  auto& running = imageDownloads();
  if (const auto it = running.find(image); it != running.end()) {
    const std::shared_ptr<ImageDownload> shared = it->second;
    boost::system::error_code ec;
    co_await shared->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!shared->finished) throw std::runtime_error("the program is ending");
    if (shared->error) std::rethrow_exception(shared->error);
    co_return;
  }
  const auto shared = std::make_shared<ImageDownload>(co_await asio::this_coro::executor);
  running[image] = shared;
  try {
    co_await fetchImage(image, std::move(model));
  } catch (...) {
    shared->error = std::current_exception();
  }
  shared->finished = true;
  shared->done.cancel();
  running.erase(image);
  if (shared->error) std::rethrow_exception(shared->error);
}

Task<std::shared_ptr<CameraAuthorization>> recordOf(std::string mac) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(std::move(mac));
  if (!record) throw CustomError("No camera settings found");
  co_return record;
}

std::string nullText(const std::optional<std::string>& v) { return v ? *v : "null"; }

}  // namespace

firmware::CameraMark::CameraMark(std::multiset<std::string>& set, std::string mac)
    : set_(&set), entry_(set.insert(std::move(mac))) {}

void firmware::CameraMark::release() {
  if (set_) set_->erase(entry_);
  set_ = nullptr;
}

firmware::WorkOnCamera::WorkOnCamera(std::string mac) : mark_(camerasAtWork(), std::move(mac)) {}

firmware::WorkOnCamera::~WorkOnCamera() = default;

bool firmware::WorkOnCamera::runs(const std::string& mac) { return camerasAtWork().contains(mac); }

Reply toReply(const Result<FirmwareStatusText>& result) {
  if (result.isError()) {
    logFailure(result.fault());
    return failureReply(result.fault());
  }
  return successReply(Json{{"firmwareDownloadStatus", result.value().firmwareDownloadStatus}});
}

Reply toReply(const Result<FirmwareInstallStatus>& result) {
  if (result.isError()) {
    logFailure(result.fault());
    return failureReply(result.fault());
  }
  const auto& s = result.value();
  const auto text = [](const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(nullptr); };
  return successReply(Json{{"firmwareType", text(s.firmwareType)},
                           {"firmwareDownloadStatus", text(s.firmwareDownloadStatus)},
                           {"firmwareSkipVersion", text(s.firmwareSkipVersion)},
                           {"autoUpdate", text(s.autoUpdate)},
                           {"weeklyCheckUpdate", text(s.weeklyCheckUpdate)}});
}

Task<std::string> FirmwareUpgrade::_getUrlInstallFirmwareupdate(std::string mac, std::string ip) {
  std::string base = co_await CommonUtils::getBaseUrl(std::move(mac), std::move(ip));
  co_return base + "/firmwareupgrade.cgi?";
}

Task<fs::path> FirmwareUpgrade::_getFirmwareSaveFileDownloadPath(std::string pgc) {
  const FirmwareModel model = co_await getManifestAndSignature(pgc);
  co_return firmwareFolder() / pgc / firmware::imageFileName(model, firmware::downloadServer());
}

Task<FirmwareDownloadStatus> FirmwareUpgrade::downloadFirmwareFile(std::string mac, fs::path image, FirmwareModel model) {
  if (model.update_size <= 0) throw CustomError("firmware size in the manifest is not valid");
  const firmware::WorkOnCamera running(mac);
  co_await _updateFirmwareDownloadStatus(mac, FirmwareDownloadStatus::progress);
  co_await fetchImageOnce(image, std::move(model));
  co_await _updateFirmwareDownloadStatus(mac, FirmwareDownloadStatus::downloaded);
  co_return FirmwareDownloadStatus::downloaded;
}

Task<Result<FirmwareStatusText>> FirmwareUpgrade::downloadFirmware(std::optional<std::string> ip,
                                                                   std::optional<std::string> mac,
                                                                   std::optional<std::string> pgc) {
  if (!ip || !mac || !pgc) co_return invalidDataFormat("Invalid param for download Firmware");
  std::string error;
  try {
    std::optional<FirmwareModel> cached;
    const fs::path manifest = _getManifestPath(*pgc);
    try {
      cached = _readManifestJsonModel(manifest);
    } catch (const std::exception&) {
      if (fs::exists(manifest)) throw;
    }
    // A manifest replaced by a fetch meanwhile is read again as the fetch left it.
    FirmwareModel model;
    if (cached) model = std::move(*cached);
    else model = co_await getManifestAndSignature(*pgc);
    const fs::path image = firmwareFolder() / *pgc / firmware::imageFileName(model, firmware::downloadServer());
    if (fs::exists(image)) co_return FirmwareStatusText{"downloaded"};
    auto record = co_await recordOf(*mac);
    FirmwareDownloadStatus status = firmware::downloadStatusFromText(record->firmwareDownloadStatus);
    // A download or an installation that the program's end cut short blocks nothing: a camera left
    // "uploading" or "installing" would otherwise never be given a new image again.
    if (status != FirmwareDownloadStatus::downloaded && !firmware::WorkOnCamera::runs(*mac))
      status = FirmwareDownloadStatus::notStarted;
    if (status != FirmwareDownloadStatus::notStarted && status != FirmwareDownloadStatus::downloaded)
      co_return FirmwareStatusText{*storedText(status)};
    status = co_await downloadFirmwareFile(*mac, image, model);
    co_return FirmwareStatusText{*storedText(status)};
  } catch (const std::exception& e) {
    error = failureText(e);
  }
  try {
    co_await _updateFirmwareDownloadStatus(*mac, FirmwareDownloadStatus::notStarted);
  } catch (const std::exception&) {
    // No record: the download's own failure is what the caller needs to see.
  }
  co_return invalidDataFormat(error);
}

Task<Result<FirmwareStatusText>> FirmwareUpgrade::installFirmware(std::optional<std::string> ip,
                                                                  std::optional<std::string> mac,
                                                                  std::optional<std::string> pgc) {
  if (!ip || !mac || !pgc) co_return badParameter();
  std::string error;
  try {
    // Taken before the manifest and the image are looked at: an upload that starts meanwhile is refused.
    const ImageTurn camera(*mac);
    const FirmwareModel model = co_await getManifestAndSignature(*pgc);
    const fs::path image = firmwareFolder() / *pgc / firmware::imageFileName(model, firmware::downloadServer());
    if (fs::exists(image)) {
      // The image on disk is installed only while it is still the one its manifest names.
      auto check = [image, model] {
        try {
          requireImageMatches(model, image);
        } catch (const CustomError&) {
          std::error_code ignored;
          fs::remove(image, ignored);
          throw;
        }
      };
      co_await runBlocking(std::move(check));
    }
    const std::string url = co_await _getUrlInstallFirmwareupdate(*mac, *ip);
    std::string text = co_await _installFirmwareFromFilePath(camera, *ip, image, url, _trimNewVersion(model.version));
    co_return FirmwareStatusText{std::move(text)};
  } catch (const std::exception& e) {
    error = failureText(e);
  }
  co_return invalidDataFormat(error);
}

Task<Result<FirmwareStatusText>> FirmwareUpgrade::downloadInstall(std::optional<std::string> ip,
                                                                  std::optional<std::string> mac,
                                                                  std::optional<std::string> pgc) {
  if (!ip || !mac || !pgc)
    co_return invalidDataFormat("invalide param ipaddress:" + nullText(ip) + " mac:" + nullText(mac) + " pgc:" + nullText(pgc));
  // Refused before the download as well as at the installation.
  if (takesFirmware(*mac)) co_return invalidDataFormat(kUploadRunning);
  Result<FirmwareStatusText> download = co_await downloadFirmware(ip, mac, pgc);
  if (download.isError()) {
    logFailure(download.fault());
    co_return invalidDataFormat("firmware download failed");
  }
  Result<FirmwareStatusText> installed = co_await installFirmware(std::move(ip), std::move(mac), std::move(pgc));
  co_return installed;
}

Task<Result<FirmwareInstallStatus>> FirmwareUpgrade::getInstallStatus(std::optional<std::string> mac) {
  if (!mac) co_return invalidDataFormat("mac id is not available");
  auto record = co_await PreferenceHelper::getCameraAuthorization(*mac);
  if (!record) co_return invalidDataFormat("Data is not available");
  co_return FirmwareInstallStatus{record->firmwareType, record->firmwareDownloadStatus, record->firmwareSkipVersion,
                                  record->autoUpdate, record->weeklyCheckUpdate};
}

Task<Result<Done>> FirmwareUpgrade::resetFirmwareDownloadStatus(std::optional<std::string> ip,
                                                                std::optional<std::string> mac,
                                                                std::optional<std::string> pgc) {
  if (!ip || !mac || !pgc) co_return badParameter();
  std::string error;
  try {
    co_await _updateFirmwareDownloadStatus(*mac, FirmwareDownloadStatus::notStarted);
    co_return Done{};
  } catch (const std::exception& e) {
    error = failureText(e);
  }
  co_return invalidDataFormat(error);
}

Task<Reply> FirmwareUpgrade::firmwareManualUploadUsingKAPI(const Request& request, std::optional<std::string> mac,
                                                           std::optional<std::string> ip) {
  std::string failure;
  try {
    if (!mac || !ip) throw CustomError("Exception: All params are mandatory");
    std::string url = co_await _getUrlInstallFirmwareupdate(*mac, *ip);
    Reply reply = co_await firmwareManualUpload(request, std::move(mac), std::move(ip), std::move(url));
    co_return reply;
  } catch (const std::exception& e) {
    failure = failureText(e);
  }
  co_return Reply::bytes(404, failure, kContentTypeJson);
}

}  // namespace cvm
