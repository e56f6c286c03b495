/*
 * Lets tests drive the maintenance routes end to end against an in-process camera. A test usually
 * stores a login record, sends a request through the route table on the loop thread, and then
 * checks the reply, the requests the camera got, the account map or the recorded waits. The record
 * ties the two sides together: it carries the fake's address and ports and is filed under the same
 * MAC that the request targets carry. The HTTPS port exists only once SetUp has started the
 * listeners, so records have to be stored after that.
 */
#pragma once
// A fake camera with its maintenance pages (logs, backup, restore, reboot, reset, certificate,
// account management) and ONVIF on port 80 and an HTTPS port of a free 127.x address, Digest login,
// and the maintenance routes. Waits of the operations are recorded, not slept.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "core/routes/route_table.hpp"
#include "util/console.hpp"
#include "util/time_limits.hpp"
#include "maintenance/camera_upload.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "onvif/onvif_configuration.hpp"
#include "onvif/onvif_log.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "support/route_calls.hpp"

namespace cvm::test {

inline constexpr const char* kMac = "02:00:00:00:72:03";

// acctmgmt.cgi as a camera reads it: the value of "user" split at "," into fields, each field at its
// first "=", and only then decoded; every account is also a login of the camera.
class FakeAccounts {
 public:
  // The route keeps a pointer to this object, so it must stay in place for as long as the camera
  // serves requests.
  explicit FakeAccounts(FakeCamera& camera) : camera_(camera) {
    camera.route("/kAPI/acctmgmt.cgi", [this](const Request& r) -> Task<Reply> { co_return handle(r); }, true);
  }
  std::map<std::string, std::string> levels{{"admin", "administrator"}};
  bool refuseCreate = false, refuseDelete = false;

 private:
  Reply handle(const Request& r) {
    const std::string action = r.param("action").value_or("");
    std::map<std::string, std::string> fields;
    const std::string& q = r.query;
    if (auto at = q.find("user="); at != std::string::npos) {
      std::string account = q.substr(at, q.find('&', at) - at);
      // "user=bob,password=a%2Cb" yields the password "a,b", because the split comes before
      // decoding. A bare comma, "password=a,b", yields "a", and the piece "b" is dropped for
      // having no "=". A trailing comma gives one last empty field and then the break.
      for (std::size_t from = 0; from <= account.size();) {
        auto comma = account.find(',', from);
        std::string field = account.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        auto eq = field.find('=');
        if (eq != std::string::npos) fields[field.substr(0, eq)] = percentDecode(field.substr(eq + 1), false);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    const std::string user = fields["user"];
    std::string body = "OK\n";
    if (action == "read") {
      body.clear();
      for (const auto& [name, level] : levels) body += "user=" + name + ",level=" + level + "\n";
    } else if (action == "create") {
      // Refusals come with status 200 and the error only in the body, so a caller that checks just
      // the status takes them for success.
      if (refuseCreate || levels.contains(user)) return Reply::text(200, "[Error 400] user exists\n", "text/plain");
      levels[user] = fields["level"];
      camera_.setUser(user, fields["password"]);
    } else if (action == "update") {
      if (!levels.contains(user)) return Reply::text(200, "[Error 400] no such user\n", "text/plain");
      camera_.setUser(user, fields["password"]);
    } else if (action == "delete") {
      if (refuseDelete) return Reply::text(200, "Error 500: cannot delete\n", "text/plain");
      levels.erase(user);
    }
    return Reply::text(200, body, "text/plain");
  }
  FakeCamera& camera_;
};

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console::setQuiet(true);
    onvif::FileSavingPrettyPrinter::setConsoleOutput(false);
    camera.setAuth(FakeAuth::digest);
    for (auto* page : {"/kAPI/reboot.cgi", "/kAPI/factoryreset.cgi", "/php/restore.php", "/kAPI/certificate.cgi"})
      camera.setCanned(page, Reply::text(200, "OK\n", "text/plain"));
    camera.route("/php/doAjax.php", [](const Request& r) -> Task<Reply> {
      // The reply holds a backslash followed by the letter n, not a line break.
      co_return Reply::text(200, "log " + r.param("script").value_or("") + "\\nline two", "text/plain");
    }, true);
    camera.route("/php/backup.php", [this](const Request&) -> Task<Reply> {
      // The bytes are read at request time, so a test can assign another backup before its call.
      co_return Reply::bytes(200, backup, "application/octet-stream");
    }, true);
    // Port 0 lets the system pick a free HTTPS port, which storeRecord later reads back.
    loop.onLoop([this]() -> Task<void> {
      camera.listenHttp(address, 80);
      camera.listenHttps(address, 0);
      co_return;
    }());
    registerSystemPreserveRoutes(table);
    registerSecurityRoutes(table);
    registerDeviceUserRoutes(table);
    // The cached connection is static and would otherwise carry over from an earlier test in the
    // same process.
    OnvifConfiguration::clearCachedConnection();
  }
  void TearDown() override {
    // The camera stops on its loop while the loop and the objects its handlers point to are still
    // alive.
    loop.onLoop(camera.stop());
    console::setQuiet(false);
  }

  // httpOrhttps 0: plain HTTP on port 80; 1 or 2: HTTPS on the fake's port.
  void storeRecord(int httpOrhttps = 0, const std::string& user = "admin", const std::string& password = "vorpy") {
    // The constructor takes the password before the user, the reverse of this method; both are
    // strings, so a swap would still compile.
    auto r = std::make_shared<CameraAuthorization>(address, kMac, password, user, httpOrhttps, 80, camera.httpsPort());
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(r));
  }
  std::shared_ptr<CameraAuthorization> record() { return loop.onLoop(PreferenceHelper::getCameraAuthorization(kMac)); }

  Reply call(std::string method, std::string target, std::string body = {}, Headers headers = {}) {
    Request r;
    r.method = std::move(method);
    r.setTarget(std::move(target));
    r.body = std::move(body);
    r.headers = std::move(headers);
    return dispatchOnLoop(loop, table, std::move(r));
  }
  // "/api/<path>?ipaddress=<camera>&mac=<mac>[&more]"
  std::string q(const std::string& path, const std::string& more = "") const {
    // The extra parameters are appended as given, so callers percent-encode them.
    return "/api/" + path + "?ipaddress=" + address + "&mac=" + kMac + (more.empty() ? "" : "&" + more);
  }
  Reply get(const std::string& path, const std::string& more = "") { return call("GET", q(path, more)); }
  // A browser's multipart upload with one part.
  Reply upload(const std::string& path, const std::string& field, const std::string& bytes) {
    Headers h;
    h.add("Content-Type", "multipart/form-data; boundary=XyZ");
    return call("POST", q(path), multipartFileBody("XyZ", field, "cert.pem", bytes), h);
  }

  // What reached the camera with a login, as "<METHOD> <target>".
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    // Digest clients commonly try once without credentials and repeat after the challenge;
    // skipping requests without the header keeps that first try out of the list.
    for (const auto& r : camera.requests())
      if (r.headers.has("Authorization")) out.push_back(r.method + " " + r.target);
    return out;
  }

  TempHome home;
  LoopThread loop;
  std::string address = freeLoopbackAddress();
  FakeCamera camera;
  // Construction follows declaration order, so the camera and address must stay above the fakes
  // built from them.
  FakeOnvif onvif{camera, address};
  FakeAccounts accounts{camera};
  // The length is explicit because the data contains a zero byte: 9 + 3 + 4 = 16, where a plain
  // literal would end after 10.
  std::string backup = std::string("CVMBACKUP\xff\x00\x01tail", 16);
  RouteTable table;
  std::vector<std::chrono::milliseconds> waits;
  // Built on the vector above, which therefore has to be declared first.
  RecordedWaits recordWaits{waits};
};

}  // namespace cvm::test
