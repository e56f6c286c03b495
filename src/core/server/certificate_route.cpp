#include "core/server/certificate_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/console.hpp"
#include "core/settings/async_lock.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace cvm {
namespace {

namespace fs = std::filesystem;

fs::path file(const char* name) { return paths::dataDir() / name; }

// The command line "openssl <words...>". (Built outside the coroutines: GCC 12 cannot keep a braced
// list of temporaries in a coroutine frame.)
template <class... Words>
std::vector<std::string> openssl(const Words&... words) {
  return {"openssl", std::string(words)...};
}

Task<bool> succeeds(std::vector<std::string> args) {
  try {
    auto result = co_await runProcessAsync(std::move(args));
    co_return result.ok();
  } catch (...) {
    co_return false;
  }
}

// The copy of openssl.cnf goes to a folder of our own (0700) rather than the shared temporary folder,
// where another user's file of that name could stop the chain. Nullopt when it cannot be made ours.
std::optional<fs::path> privateWorkFolder() {
  const fs::path folder = paths::dataDir() / "tmp";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

// Never written through a link, and a file that belongs to someone else is refused rather than used.
bool writePrivateCopy(const fs::path& target, const std::string& content) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
            ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0;
  for (std::size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += std::size_t(n);
  }
  return ::close(fd) == 0 && ok;
}

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

AsyncLock& chainLock() {
  // Never destroyed: its waiters are frames of the loop, which go with the loop (shutdownLoop).
  static auto* lock = new AsyncLock;
  return *lock;
}

}  // namespace

Task<bool> LocalRootCertificate::generateRootCAKey() {
  // openssl makes a new key file 0600 but keeps the mode of one that exists; start without one.
  std::error_code ec;
  fs::remove(file("rootCA.key"), ec);
  bool ok = co_await succeeds(openssl("genrsa", "-out", file("rootCA.key"), "2048"));
  if (ok) fs::permissions(file("rootCA.key"), fs::perms::owner_read | fs::perms::owner_write, ec);
  co_return ok && !ec;
}

Task<bool> LocalRootCertificate::generateRootCACertificate() {
  co_return co_await succeeds(openssl("req", "-x509", "-new", "-nodes", "-key", file("rootCA.key"), "-sha256",
                                      "-days", "3650", "-out", file("rootCA.pem"), "-subj",
                                      "/C=IN/ST=Orlesia/L=Varnholt/O=Quillon Tech/OU=Keswin/CN=localhost"));
}

Task<bool> LocalRootCertificate::signCertificateRequest() {
  std::ifstream in(paths::assetsDir() / "openssl.cnf", std::ios::binary);
  if (!in) co_return false;
  std::ostringstream config;
  config << in.rdbuf();
  const auto folder = privateWorkFolder();
  if (!folder) co_return false;
  const fs::path configCopy = *folder / "openssl.cnf";
  if (!writePrivateCopy(configCopy, config.str())) co_return false;

  std::error_code ec;
  if (!fs::exists(file("request.csr"), ec)) co_return false;
  co_return co_await succeeds(openssl("x509", "-req", "-in", file("request.csr"), "-CA", file("rootCA.pem"),
                                      "-CAkey", file("rootCA.key"), "-CAcreateserial", "-out",
                                      file("certificate.pem"), "-days", "365", "-extensions", "v3_req",
                                      "-extfile", configCopy));
}

Task<bool> LocalRootCertificate::extractPublicCertificate() {
  co_return co_await succeeds(
      openssl("x509", "-inform", "PEM", "-in", file("rootCA.pem"), "-out", file("public.crt")));
}

Task<void> LocalRootCertificate::runCommand() {
  const fs::path certificate = file("public.crt");
  if (hasDisplay() && launchDetached({"xdg-open", certificate})) co_return;
  console::info("Root certificate: {}", certificate.native());
}

Task<void> LocalRootCertificate::run() {
  auto guard = co_await chainLock().acquire();
  if (co_await generateRootCAKey() && co_await generateRootCACertificate() &&
      co_await signCertificateRequest() && co_await extractPublicCertificate())
    co_await runCommand();
}

Handler certificateRouteHandler() {
  return [](const Request&, std::span<const std::string>) -> Task<Reply> {
    spawnDetached(co_await asio::this_coro::executor, LocalRootCertificate::run(), "Root certificate");
    co_return Reply::text(200, "Success", kContentTypeJson);
  };
}

void registerCertificateRoute(RouteTable& routes) {
  routes.get("/api/certificate", certificateRouteHandler());
}

}  // namespace cvm
