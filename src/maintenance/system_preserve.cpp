#include "maintenance/system_preserve.hpp"

#include <chrono>
#include <fstream>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_call_log.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "util/text_codec.hpp"
#include "util/time_limits.hpp"
#include "onvif/onvif_configuration.hpp"
#include "platform/folder_picker.hpp"
#include "platform/paths.hpp"
#include "maintenance/camera_exchange.hpp"
#include "maintenance/camera_upload.hpp"

// Once it has inlined Asio's allocation of a coroutine frame (optimised builds), GCC 12 warns of some
// frames here that their operator delete does not match their operator new, which is false. Off for
// this file only (it may share a unity batch), so that the warning still stands out elsewhere.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cvm {
namespace {

namespace fs = std::filesystem;
using kapi::KapiQuery;
using namespace std::chrono_literals;

Failure failedWith(std::string text, FailureKind kind = FailureKind::cameraError) { return Failure{kind, std::move(text)}; }

// The camera of a MAC, at its stored address.
Task<CameraTarget> storedCamera(std::string mac) {
  auto record = co_await requireRecord(mac);
  CameraLogin login{record->userName, record->password};
  std::string ip = record->ip.value_or("");
  co_return CameraTarget(std::move(ip), std::move(mac), std::move(login), std::move(record));
}

// A camera page that says the CGI is missing, although the status is 200: "404" as a number of its own
// anywhere in the body ("404 Not Found", "<title>404 Not Found</title>", "Error 404"). Inside a longer
// number ("request id=1404", "4040", version "2.404.1") it says nothing.
bool missingInterfacePage(std::string_view body) {
  auto digit = [&body](std::size_t i) { return i < body.size() && body[i] >= '0' && body[i] <= '9'; };
  for (auto at = body.find("404"); at != std::string_view::npos; at = body.find("404", at + 1)) {
    const std::size_t end = at + 3;
    const bool joinedBefore = at > 0 && (digit(at - 1) || (body[at - 1] == '.' && at > 1 && digit(at - 2)));
    const bool joinedAfter = digit(end) || (end < body.size() && body[end] == '.' && digit(end + 1));
    if (!joinedBefore && !joinedAfter) return true;
  }
  return false;
}

}  // namespace

namespace maintenance {

std::string logText(std::string body) {
  // Rewritten in place, a run at a time between escapes: the text only shrinks, so each run moves
  // towards the front (char_traits::move copes with the overlap).
  using Chars = std::char_traits<char>;
  char* const text = body.data();
  const std::string_view in(text, body.size());
  std::size_t read = 0, written = 0;
  auto keep = [&](std::size_t end) {
    Chars::move(text + written, text + read, end - read);
    written += end - read;
  };
  for (std::size_t at = in.find("\\n"); at != std::string_view::npos; at = in.find("\\n", read)) {
    keep(at);
    text[written++] = '\n';
    read = at + 2;
  }
  keep(in.size());
  body.resize(written);
  return body;
}

bool takenByCamera(const FetchResult& result) {
  return kapi::accepted(result).isSuccess() && !missingInterfacePage(result.value());
}

}  // namespace maintenance

namespace {

using maintenance::logText;
using maintenance::takenByCamera;

// Writes the bytes beside the file and renames them over it, so that a failed write leaves the old
// file whole. Runs on the blocking pool. Throws std::exception.
Task<void> writeWhole(fs::path file, std::string bytes) {
  auto write = [file = std::move(file), bytes = std::move(bytes)] {
    fs::path part = file;
    part += ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot write " + part.string());
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) throw std::runtime_error("cannot write " + part.string());
    }
    fs::rename(part, file);
  };
  co_await runBlocking(std::move(write));
}

// logText of a camera's log, off the loop when it is long (a log may be 256 MiB).
Task<Result<CameraText>> logTextOf(FetchResult log) {
  const std::size_t bytes = kapi::bodyBytes(log);
  auto work = [log = std::move(log)]() mutable {
    return std::move(log).then([](std::string body) { return CameraText{logText(std::move(body))}; });
  };
  Result<CameraText> text = co_await decodeWhereItFits(bytes, std::move(work));
  co_return text;
}

std::string macFolderName(const std::string& mac) {
  std::string m = mac;
  std::erase(m, ':');
  return m;
}

// The ONVIF reboot or factory default; every failure is "Invalid parameter".
Task<Result<Done>> onvifMaintenance(CameraTarget camera, std::string type) {
  try {
    co_await OnvifConfiguration::systemMaintenance(std::move(camera), std::move(type));
    co_return Done{};
  } catch (const std::exception& e) {
    logFailure(onvifFailure(e));
  }
  co_return failedWith("Invalid parameter");
}

}  // namespace

Task<FetchResult> SystemPreserve::downloadKAPILogsXML() {
  if (!std::getenv("HOME")) co_return FetchResult::failure("Unable to locate User directory", FailureKind::badInput);
  co_await CameraCallLog::flush();
  const fs::path file = CameraCallLog::file();
  auto read = [file]() -> FetchResult {
    std::error_code ec;
    if (!fs::exists(file, ec)) return FetchResult::failure("logs.txt not found in Downloads folder", FailureKind::badInput);
    std::ifstream in(file, std::ios::binary);
    if (!in) return FetchResult::failure("XML Parsing Error: cannot read " + file.string(), FailureKind::unreadableReply);
    return FetchResult::success(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  FetchResult result = co_await runBlocking(std::move(read));
  co_return result;
}

Task<Result<CameraText>> SystemPreserve::downloadKAPILogs() {
  FetchResult result = co_await downloadKAPILogsXML();
  co_return std::move(result).then([](std::string log) { return CameraText{std::move(log)}; });
}

Task<FetchResult> SystemPreserve::getLogsDataXML(CameraTarget camera, std::string logType, std::string imageSourceId) {
  const auto query = KapiQuery("doAjax.php").add("script", logType).add("ImageSourceId", imageSourceId);
  net::HttpRequest request;
  request.url = maintenance::phpUrlB2(camera.record(), query);
  request.headers.add("Content-Type", "application/xml");
  // A log is a file: it may be longer than a setting reply.
  const net::FetchOptions options = net::cameraFileFetchOptions();
  FetchResult result = co_await kapi::fetch(camera.login(), std::move(request), options);
  co_return result;
}

Task<Result<CameraText>> SystemPreserve::getLogs(std::string mac, std::string logType, std::string imageSourceId,
                                                 std::string selectAll) {
  if (selectAll == "0") {
    CameraTarget camera = co_await storedCamera(std::move(mac));
    FetchResult result = co_await getLogsDataXML(std::move(camera), std::move(logType), std::move(imageSourceId));
    Result<CameraText> text = co_await logTextOf(std::move(result));
    co_return text;
  }
  std::optional<fs::path> folder = co_await platform::pickFolder();
  if (!folder) co_return failedWith("User cancelled save dialog", FailureKind::badInput);
  CameraTarget camera = co_await storedCamera(std::move(mac));
  struct Log {
    const char* type;
    const char* file;
  };
  static constexpr Log kLogs[] = {{"infoSystemLog", "infoSystemLog.txt"},
                                  {"infoBootLog", "InfoBootLogs.txt"},
                                  {"infoAuditLog", "InfoAuditLogs.txt"}};
  std::optional<std::string> failure;
  try {
    fs::create_directories(*folder);
    for (const Log& log : kLogs) {
      FetchResult result = co_await getLogsDataXML(camera, log.type, imageSourceId);
      if (result.isError()) co_return result.fault();
      Result<CameraText> text = co_await logTextOf(std::move(result));
      co_await writeWhole(*folder / log.file, std::move(text).value().data);
    }
  } catch (const std::exception& e) {
    failure = "Error: " + failureText(e);
  }
  if (failure) co_return failedWith(std::move(*failure));
  co_return CameraText{"File Saved Successfully!"};
}

Task<Result<Done>> SystemPreserve::backUp(CameraTarget camera) {
  const CameraAuthorization& record = camera.record();
  if (!kapi::isMacAddress(record.mac)) co_return failedWith("Invalid parameter", FailureKind::badInput);
  net::HttpRequest request;
  request.method = "POST";
  request.url = maintenance::phpUrlB1(record, camera.ip(), KapiQuery("backup.php"));
  request.headers.add("Content-Type", "application/xml");
  // The backup is binary: its bytes are kept as they came, not decoded as text.
  AuthLoggingHttpClient client(camera.login().userName, camera.login().password, net::cameraFileFetchOptions());
  net::HttpResponse response;
  try {
    response = co_await client.send(std::move(request));
  } catch (const std::exception& e) {
    co_return failedWith("Error: " + failureText(e), kapi::failureKindOf(e));
  }
  if (response.status != 200)
    co_return failedWith("Failed to fetch data: " + std::to_string(response.status),
                     response.status == 401 ? FailureKind::loginRefused : FailureKind::cameraError);
  std::optional<std::string> failure;
  try {
    const std::string m = macFolderName(record.mac);
    const fs::path folder = paths::downloadsDir() / m;
    fs::create_directories(folder);
    co_await writeWhole(folder / (m + ".bin"), std::move(response.body));
  } catch (const std::exception& e) {
    failure = "XML Parsing Error: " + failureText(e);
  }
  if (failure) co_return failedWith(std::move(*failure), FailureKind::unreadableReply);
  co_return Done{};
}

Task<Result<Done>> SystemPreserve::reStore(const Request& request, CameraTarget camera) {
  if (!kapi::isMacAddress(camera.mac())) co_return failedWith("Invalid parameter", FailureKind::badInput);
  const std::string m = macFolderName(camera.mac());
  CameraUpload upload;
  upload.url = maintenance::phpUrlB1(camera.record(), camera.ip(),
                                     KapiQuery("restore.php").add("fileType", "fileRestore"));
  upload.fileName = m + ".bin";
  upload.extraHeaders.add("Content-Disposition", "form-data");
  upload.extraHeaders.add("name", m);
  upload.extraHeaders.add("filename", m);
  Result<net::HttpResponse> response =
      co_await uploadFormFile(request, camera.login(), std::move(upload), "Error: No file found in the request");
  if (response.isError()) co_return response.fault();
  co_return kapi::accepted(kapi::judge(response.value()));
}

Task<FetchResult> SystemPreserve::reBootXML(CameraTarget camera) {
  std::string url = kapi::urlB1(camera.record(), camera.ip(), KapiQuery("reboot.cgi"));
  FetchResult result = co_await maintenance::sendXmlTyped(camera.login(), "POST", std::move(url));
  co_return result;
}

Task<Result<Done>> SystemPreserve::reBoot(CameraTarget camera) {
  FetchResult result = co_await reBootXML(camera);
  if (takenByCamera(result)) co_return Done{};
  Result<Done> fallback = co_await onvifMaintenance(std::move(camera), "reboot");
  co_return fallback;
}

Task<FetchResult> SystemPreserve::reSetXML(CameraTarget camera, std::string preserve) {
  std::string url = kapi::urlB1(camera.record(), camera.ip(), KapiQuery("factoryreset.cgi").add("preserve", preserve));
  FetchResult result = co_await maintenance::sendXmlTyped(camera.login(), "POST", std::move(url), std::move(preserve));
  co_return result;
}

Task<Result<Done>> SystemPreserve::reSet(CameraTarget request, std::string preserve) {
  // A reset cannot be taken back: it goes only to a camera that the program knows, with its own login.
  auto record = co_await PreferenceHelper::getCameraAuthorization(request.mac());
  if (!record) co_return failedWith("no record", FailureKind::badInput);
  CameraLogin login{record->userName, record->password};
  CameraTarget camera(request.ip(), request.mac(), std::move(login), std::move(record));
  FetchResult result = co_await reSetXML(camera, preserve);
  if (!takenByCamera(result)) {
    Result<Done> fallback = co_await onvifMaintenance(std::move(camera), preserve == "0" ? "hard" : "soft");
    co_return fallback;
  }
  // The camera is resetting: forgetting it must not lead to a second reset over ONVIF.
  std::optional<std::string> failure;
  try {
    co_await PreferenceHelper::deleteCameraAuthorization(camera.mac());
  } catch (const std::exception& e) {
    failure = "Error: " + failureText(e);
  }
  if (failure) co_return failedWith(std::move(*failure));
  co_await sleepFor(20s);
  co_return Done{};
}

}  // namespace cvm

#pragma GCC diagnostic pop
