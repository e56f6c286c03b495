// Firmware manifests: fetched with their signature from the download server, verified with the
// maker's key, cached per product group; version comparison and the tool's half of a camera's
// firmware detail.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <system_error>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/http_transport.hpp"
#include "core/settings/async_lock.hpp"
#include "core/settings/preference_helper.hpp"
#include "platform/paths.hpp"
#include "platform/signature_check.hpp"
#include "maintenance/firmware_upgrade.hpp"

namespace cvm {
namespace {

namespace fs = std::filesystem;

// A manifest or signature larger than this is not one.
constexpr std::size_t kMaxManifestBytes = std::size_t(4) << 20;

// at() throws on a missing key and get() on a value that is not text, so a null in the manifest
// fails here instead of turning into an empty string.
std::string requiredString(const Json& j, const char* key) { return j.at(key).get<std::string>(); }

// Looks at the last path component only. The size test comes first because the subtraction would
// wrap around for a name shorter than the suffix.
bool endsWith(const fs::path& p, std::string_view suffix) {
  const std::string s = p.filename().string();
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The plain files of the folder whose names end in suffix, in name order (the newest fetch last).
std::vector<fs::path> listFiles(const fs::path& folder, std::string_view suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads make a missing folder an empty list instead of an exception, which is
  // what a product group that was never fetched looks like.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && endsWith(it->path(), suffix)) out.push_back(it->path());
  // Manifests are named by their fetch time in milliseconds. These names have 13 digits until the
  // year 2286, so text order is time order: "1700000000000.json" sorts before
  // "1700000000001.json".
  std::sort(out.begin(), out.end());
  return out;
}

void writeFile(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Closed before the test, because the last buffered bytes are written only now; the destructor
  // would swallow a full disk silently.
  out.close();
  if (!out) throw CustomError("Cannot write " + file.string());
}

// One fetch at a time per product group, so that fetches never mix their files.
AsyncLock& fetchLock(const std::string& pgc) {
  // Never destroyed: its waiters are frames of the loop, which go with the loop (shutdownLoop).
  static auto* locks = new std::map<std::string, AsyncLock, std::less<>>;
  // The first use of a product group creates its lock. Map nodes do not move, so the reference
  // stays valid while other groups are added.
  return (*locks)[pgc];
}

// A fresh fetch's own folder inside the product group's folder; the listing ignores folders, so a
// half-fetched manifest is never taken for the cached one. Removed with everything in it.
struct FetchFolder {
  fs::path path;
  explicit FetchFolder(const fs::path& parent) {
    // mkdtemp overwrites the six X in place, hence the writable copy. The folder lies inside the
    // parent so that the finished files can be renamed into it without crossing file systems.
    std::string name = (parent / ".fetch-XXXXXX").string();
    if (!::mkdtemp(name.data())) throw std::system_error(errno, std::generic_category(), "Cannot create a folder in " + parent.string());
    path = name;
  }
  ~FetchFolder() {
    // Errors are dropped because this also runs while an exception unwinds, where a second throw
    // would end the program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  FetchFolder(const FetchFolder&) = delete;
  FetchFolder& operator=(const FetchFolder&) = delete;
};

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps empty fields and yields at least one: "1..2" gives "1", "" and "2", and an empty text
// gives one empty field. _extractVersionNumbers relies on this to reject such versions.
std::vector<std::string> splitDots(const std::string& v) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto dot = v.find('.', from);
    out.push_back(v.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) return out;
    from = dot + 1;
  }
}

// Drops the first `leading` fields, and with a "dev" field among the rest the last three as well.
std::string trimVersion(const std::string& version, std::size_t leading) {
  auto fields = splitDots(version);
  // The min keeps the erase within the vector; a version with too few fields ends up as an empty
  // text, which _canUpdate then cannot compare.
  fields.erase(fields.begin(), fields.begin() + std::ptrdiff_t(std::min(leading, fields.size())));
  // With leading = 2, "3.AB.24.3.1.dev.7.9" leaves 24, 3, 1, dev, 7, 9 and then "24.3.1". The cut
  // is a fixed three fields from the end, wherever "dev" stands.
  if (std::find(fields.begin(), fields.end(), "dev") != fields.end()) {
    if (fields.size() < 3) throw CustomError("Version is not valid format: " + version);
    fields.resize(fields.size() - 3);
  }
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "." : "") + fields[i];
  return out;
}

// Keeps an absent value (null) distinct from a stored empty text.
Json textOrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

FirmwareModel FirmwareModel::fromJson(const Json& j) {
  FirmwareModel m;
  m.version = requiredString(j, "version");
  m.firmware = requiredString(j, "firmware");
  m.release_url = requiredString(j, "release_url");
  m.release_url_sig = requiredString(j, "release_url_sig");
  m.release_date = requiredString(j, "release_date");
  const Json& size = j.at("update_size");
  // Checked by hand because get<std::int64_t>() would quietly cut a fraction, turning 12.7 into
  // 12.
  if (!size.is_number_integer()) throw std::invalid_argument("update_size is not an integer");
  m.update_size = size.get<std::int64_t>();
  m.description = requiredString(j, "description");
  // Only the absence of the key is accepted; a "sha256" that is present but not text throws like
  // the required fields.
  if (auto it = j.find("sha256"); it != j.end()) {
    m.sha256 = it->get<std::string>();
    // Lower case gives one spelling per digest, whichever the manifest uses. The unsigned char
    // parameter matters, since tolower is undefined for negative values.
    std::transform(m.sha256->begin(), m.sha256->end(), m.sha256->begin(), [](unsigned char c) { return char(std::tolower(c)); });
  }
  return m;
}

// Neither sha256 nor timestamp is written, so a model taken through toJson and fromJson loses
// both.
Json FirmwareModel::toJson() const {
  return Json{{"version", version},       {"firmware", firmware},         {"release_url", release_url},
              {"release_url_sig", release_url_sig}, {"release_date", release_date}, {"update_size", update_size},
              {"description", description}};
}

namespace firmware {

void requireProductGroup(std::string_view pgc) {
  // The dot is an allowed character, so "." and ".." need their own refusal: they would name the
  // cache folder itself or its parent. "a..b" passes, being an ordinary name without a separator.
  const bool ok = !pgc.empty() && pgc != "." && pgc != ".." && pgc.size() <= 64 &&
                  std::all_of(pgc.begin(), pgc.end(), [](unsigned char c) {
                    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
                  });
  if (!ok) throw CustomError("Invalid product group code");
}

std::string downloadServer() {
  auto server = PreferenceHelper::read("downloadServer");
  if (!server || server->empty()) throw CustomError("the setting \"downloadServer\" is not set");
  while (!server->empty() && server->back() == '/') server->pop_back();
  // Parsed after the trailing slashes are gone, so the text that is checked is the text that is
  // returned and that callers append paths to.
  auto url = kapi::readHttpUrl(*server);
  if (!url || url->scheme != "https" || url->hasUserInfo)
    throw CustomError("the setting \"downloadServer\" is not an https address");
  return *server;
}

std::string imageFileName(const FirmwareModel& model, std::string_view server) {
  auto image = kapi::readHttpUrl(model.firmware);
  auto home = kapi::readHttpUrl(server);
  // A missing port counts as 443, so an address that spells out the https default matches one that
  // leaves it off. The home address's scheme is not looked at here; downloadServer has already
  // insisted on https.
  const auto port = [](const kapi::HttpUrl& u) { return u.port.value_or(443); };
  if (!image || !home || image->scheme != "https" || image->hasUserInfo || image->host != home->host ||
      port(*image) != port(*home))
    throw CustomError("firmware image is not on the download server: " + model.firmware);
  // Query and fragment go first, otherwise a slash inside them would be taken for the last
  // separator: "/a/fw.bin?x=/b" must give "fw.bin", not "b".
  std::string_view path = image->pathAndQuery.substr(0, image->pathAndQuery.find_first_of("?#"));
  // Without any separator find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is
  // the name.
  std::string name(path.substr(path.find_last_of("/\\") + 1));
  // An image named like a manifest would be picked up by listFiles as the cached one. The test for
  // a leading dot also covers "." and "..".
  const bool refused = name.empty() || name.front() == '.' || name == "firmware.pem" ||
                       endsWith(name, ".json") || endsWith(name, ".sig");
  // Visible ASCII without the double quote. Percent escapes are not decoded, so "%2F" stays three
  // plain characters.
  const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '"'; });
  if (refused || !plain) throw CustomError("firmware image has no usable file name: " + model.firmware);
  return name;
}

FirmwareDownloadStatus downloadStatusFromText(const std::optional<std::string>& text) {
  if (!text) return FirmwareDownloadStatus::notStarted;
  // Compares with storedText so that the words are spelled in one place; a new stored state must
  // be added to this list or reading it back throws.
  for (auto s : {FirmwareDownloadStatus::progress, FirmwareDownloadStatus::downloaded,
                 FirmwareDownloadStatus::uploading, FirmwareDownloadStatus::installing})
    if (storedText(s) == *text) return s;
  throw CustomError("Invalid value for FirmwareDownloadStatus: " + *text);
}

}  // namespace firmware

fs::path FirmwareUpgrade::_createFolder(const std::string& pgc) {
  // Must precede the join below, because the code becomes a path component.
  firmware::requireProductGroup(pgc);
  fs::path folder = firmwareFolder() / pgc;
  fs::create_directories(folder);
  return folder;
}

// Looks only at the cache and never fetches; a group without a manifest throws.
fs::path FirmwareUpgrade::_getManifestPath(const std::string& pgc) {
  firmware::requireProductGroup(pgc);
  auto manifests = listFiles(firmwareFolder() / pgc, ".json");
  if (manifests.empty()) throw CustomError("manifest file not in inside the " + pgc + " folder");
  return manifests.back();
}

FirmwareModel FirmwareUpgrade::_readManifestJsonModel(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CustomError("Cannot read " + file.string());
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const Json j = Json::parse(text);
  if (!j.is_array()) throw std::invalid_argument("the manifest is not a JSON array");
  if (j.empty()) throw std::invalid_argument("no element");
  std::vector<FirmwareModel> entries;
  // Every entry is converted although only the first is returned, so one malformed later entry
  // rejects the whole manifest.
  for (const auto& e : j) entries.push_back(FirmwareModel::fromJson(e));
  // The time comes from the file name, not from the content, so a manifest must keep its name when
  // it is moved.
  entries.front().timestamp = file.stem().string();
  return entries.front();
}

Task<fs::path> FirmwareUpgrade::_downloadManifestJsonFile(fs::path folder, std::string url, bool signature) {
  net::HttpRequest request;
  request.url = std::move(url);
  net::FetchOptions options;
  options.verifyPeer = true;
  options.maxBody = kMaxManifestBytes;
  net::HttpResponse reply = co_await net::fetch(std::move(request), options);
  // Anything but 200 fails, so that an error page is never stored as a manifest or signature.
  if (reply.status != 200) throw CustomError("Failed to manifest file. Status code: " + std::to_string(reply.status));
  // The ".json" name becomes the model's timestamp and its place in the sort order; the signature
  // needs neither and has a fixed name.
  fs::path file = folder / (signature ? std::string("manifest.sig") : std::to_string(nowMs()) + ".json");
  writeFile(file, reply.body);
  co_return file;
}

fs::path FirmwareUpgrade::getAssetPath(const fs::path& folder) {
  const fs::path key = folder / "firmware.pem";
  // Copied afresh for each fetch, overwriting what is there, so that the check uses the key
  // shipped with the program. The folder must already exist.
  fs::copy_file(paths::assetsDir() / "certs" / "firmware.pem", key, fs::copy_options::overwrite_existing);
  return key;
}

// Never yields false: a failed check throws. It reads the key from the group's folder, so
// getAssetPath has to run first.
Task<bool> FirmwareUpgrade::openSslCommand(std::string pgc, fs::path manifest, fs::path signature) {
  firmware::requireProductGroup(pgc);
  const bool verified = co_await verifyPssSignature(firmwareFolder() / pgc / "firmware.pem", signature, manifest);
  if (!verified) throw CustomError("Manifest signature verification failed");
  co_return true;
}

Task<FirmwareModel> FirmwareUpgrade::getManifestAndSignature(std::string pgc, bool forceFetch) {
  // Before the lock, so that a malformed code does not leave an entry in the lock map.
  firmware::requireProductGroup(pgc);
  // Held across every await below. A second caller for the same group waits here, then finds the
  // fresh manifest in the listing, unless it forces a fetch of its own.
  auto guard = co_await fetchLock(pgc).acquire();
  const fs::path folder = _createFolder(pgc);
  const auto manifests = listFiles(folder, ".json");
  // The cached manifest has no age limit; it serves until a fetch is forced. This path needs no
  // "downloadServer" setting, which is read only further down.
  if (!manifests.empty() && !forceFetch) co_return _readManifestJsonModel(manifests.back());

  const std::string base = firmware::downloadServer() + "/Corvane/" + pgc + "/manifest/";
  // Declared after the guard and therefore destroyed before it, so the temporary folder is gone
  // when the next fetch gets the lock. Any throw below leaves the cached manifest as it was up to
  // the swap.
  const FetchFolder fetch(folder);
  const fs::path manifest = co_await _downloadManifestJsonFile(fetch.path, base + "manifest.json");
  const fs::path signature = co_await _downloadManifestJsonFile(fetch.path, base + "manifestExternal.sig", true);
  getAssetPath(folder);
  co_await openSslCommand(pgc, manifest, signature);
  // Verified, and readable: only now does it replace what the folder held.
  FirmwareModel model = _readManifestJsonModel(manifest);
  for (const auto& old : listFiles(folder, ".json")) fs::remove(old);
  for (const auto& old : listFiles(folder, ".sig")) fs::remove(old);
  // The manifest moves last because its presence is what marks the group as cached. If the program
  // stops between these steps, the listing finds no manifest and the next call fetches again.
  fs::rename(signature, folder / signature.filename());
  fs::rename(manifest, folder / manifest.filename());
  co_return model;
}

std::string FirmwareUpgrade::_trimOldVersion(const std::string& version) { return trimVersion(version, 2); }
std::string FirmwareUpgrade::_trimNewVersion(const std::string& version) { return trimVersion(version, 1); }

std::optional<std::vector<std::int64_t>> FirmwareUpgrade::_extractVersionNumbers(const std::string& version) {
  std::vector<std::int64_t> out;
  for (const auto& field : splitDots(version)) {
    std::int64_t n = 0;
    const char* end = field.data() + field.size();
    auto [ptr, ec] = std::from_chars(field.data(), end, n);
    // The whole field must be a number that fits 64 bits: "3b" stops before the end, an overlong
    // number sets ec, and either makes the entire version incomparable.
    if (field.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    out.push_back(n);
  }
  return out;
}

// Compares field by field as numbers, so 24.9 is older than 24.10. No value means that the two
// cannot be compared, which callers must keep apart from false.
std::optional<bool> FirmwareUpgrade::_canUpdate(const std::string& oldVersion, const std::string& newVersion) {
  auto older = _extractVersionNumbers(oldVersion), newer = _extractVersionNumbers(newVersion);
  if (!older || !newer) return std::nullopt;
  for (std::size_t i = 0; i < older->size(); ++i) {
    // The lengths are not treated alike: 24.3.1 against 24.3 has no answer, while 24.3 against
    // 24.3.1 runs out of older fields and gives false.
    if (i >= newer->size()) return std::nullopt;
    if ((*older)[i] != (*newer)[i]) return (*older)[i] < (*newer)[i];
  }
  return false;
}

Task<void> FirmwareUpgrade::_resetSkipVersion(std::string mac, std::string newVersion) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record || !record->firmwareSkipVersion || record->firmwareSkipVersion->empty()) co_return;
  // Skipping 24.3.1 ends once 24.4.0 is offered, but lasts while 24.3.1 is still the newest.
  // Versions that cannot be compared also keep the skip.
  if (_canUpdate(*record->firmwareSkipVersion, newVersion) != true) co_return;
  CameraSettingUpdate update;
  update.firmwareType = FirmwareType::updateNow;
  update.firmwareSkipVersion = "";
  co_await PreferenceHelper::saveCameraSetting(std::move(mac), std::move(update));
}

Task<Json> FirmwareUpgrade::_getToolManagedFirmwareDetail(std::string mac, std::optional<std::string> version,
                                                          std::optional<std::string> checkUpdate) {
  std::string error;
  // Failures become an "error" entry in the returned object instead of an exception;
  // fireScheduledUpdate reads that entry for its message.
  try {
    if (!version) throw CustomError("Current version not available");
    const auto fields = splitDots(*version);
    if (fields.size() < 3) throw CustomError("Current firmware version is not valid format");
    const std::string pgc = fields[1];
    // Only the exact text "yes" forces a fetch; anything else, or nothing, accepts the cached
    // manifest.
    const FirmwareModel model = co_await getManifestAndSignature(pgc, checkUpdate == "yes");
    const std::string oldVersion = _trimOldVersion(*version), newVersion = _trimNewVersion(model.version);
    const std::optional<bool> canUpdate = _canUpdate(oldVersion, newVersion);
    // Runs before the record is read below, so that the detail shows the update type and skip
    // version as they are after the reset.
    if (canUpdate == true) co_await _resetSkipVersion(mac, newVersion);

    auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
    if (record) {
      // An unknown stored word throws, and the whole detail is then answered as an error.
      const auto status = firmware::downloadStatusFromText(record->firmwareDownloadStatus);
      // An unknown comparison counts like "no update" here. While an update is on offer, the
      // states other than installing and the scheduled time stay.
      if (canUpdate != true || status == FirmwareDownloadStatus::installing) {
        record->firmwareDownloadStatus.reset();
        record->scheduledUpdateDateTime.reset();
        co_await PreferenceHelper::saveCameraAuthorization(record);
      }
    }
    Json detail{{"pgc", pgc},
                {"oldVersion", oldVersion},
                {"newVersion", newVersion},
                {"canUpdate", canUpdate ? Json(*canUpdate) : Json(nullptr)},
                {"timestamp", model.timestamp}};
    // Reads the record after the clearing above, so the cleared fields come out as null, as does
    // every field when the camera has no record.
    const auto field = [&](std::optional<std::string> CameraDeviceDetail::*member) {
      return record ? textOrNull(record.get()->*member) : Json(nullptr);
    };
    detail["firmwareType"] = field(&CameraDeviceDetail::firmwareType);
    detail["firmwareDownloadStatus"] = field(&CameraDeviceDetail::firmwareDownloadStatus);
    detail["firmwareSkipVersion"] = field(&CameraDeviceDetail::firmwareSkipVersion);
    detail["autoUpdate"] = field(&CameraDeviceDetail::autoUpdate);
    detail["weeklyCheckUpdate"] = field(&CameraDeviceDetail::weeklyCheckUpdate);
    detail["scheduledUpdateDateTime"] = field(&CameraDeviceDetail::scheduledUpdateDateTime);
    co_return detail;
  } catch (const std::exception& e) {
    error = failureText(e);
  }
  co_return Json{{"error", error}};
}

}  // namespace cvm
