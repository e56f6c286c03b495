#pragma once
// The camera a route works on, read once from the request: its address, its MAC and the login to
// use. Operations take a CameraTarget instead of rows of same-typed strings.
#include <memory>
#include <string>

#include "core/camera/camera_records.hpp"
#include "core/routes/request.hpp"
#include "util/runtime.hpp"

namespace cvm {

// Where a route's login comes from.
enum class LoginFrom {
  none,             // the route needs no login
  query,            // "username" and "password" of the query, both required
  record,           // the camera's stored record; none: CustomError "No camera settings found"
  recordOrDefault,  // the stored record's login, else the default camera login
};

struct TargetRules {
  MissingAnswer answer = MissingAnswer::internalServerError;
  LoginFrom login = LoginFrom::record;
  // ONVIF: the address may also name the camera's device service on an IP literal, with a port or as
  // a URL without user information (kapi::onvifDeviceServiceUrl).
  bool serviceUrlAllowed = false;
};

class CameraTarget {
 public:
  // "ipaddress" and "mac" are required, and the address must be an IP literal (or a service URL
  // when the rules allow one); a missing or bad one is answered as the rules say.
  static Task<CameraTarget> read(const Request& request, TargetRules rules = {});
  // The part of read() that the query alone decides; throws as read() does.
  static void checkQuery(const Request& request, const TargetRules& rules);
  // A camera named by the program itself (bulk runs, start-up jobs), with its stored record.
  static Task<CameraTarget> withRecord(std::string ip, std::string mac);

  CameraTarget(std::string ip, std::string mac, CameraLogin login = {},
               std::shared_ptr<CameraAuthorization> record = nullptr);

  const std::string& ip() const { return ip_; }
  const std::string& mac() const { return mac_; }
  const CameraLogin& login() const { return login_; }
  bool hasRecord() const { return record_ != nullptr; }
  // The stored record, shared with the credential cache. Throws when the target was read without one.
  const CameraAuthorization& record() const;

 private:
  std::string ip_, mac_;
  CameraLogin login_;
  std::shared_ptr<CameraAuthorization> record_;
};

// The default camera login: the setting "fallbackCameraLogin" (default admin / the factory password).
Task<CameraLogin> defaultCameraLogin();
// The record's login when the MAC has a record, else the default camera login.
Task<CameraLogin> loginOrDefault(std::string mac);
// The record of the MAC; CustomError "No camera settings found" when there is none.
Task<std::shared_ptr<CameraAuthorization>> requireRecord(std::string mac);

}  // namespace cvm
