/*
 * Turns a request, or an address and MAC named by the program, into a CameraTarget. The query's
 * address and MAC are checked first, and only then is a record or login fetched through
 * PreferenceHelper, so a malformed request costs no lookup. The login comes from the query, from
 * the stored record or from the default; the record itself is kept only by withRecord and by a
 * read with LoginFrom::record.
 */
#include "core/camera/camera_target.hpp"

#include <stdexcept>

#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"

namespace cvm {
namespace {

bool acceptableAddress(const std::string& address, bool serviceUrlAllowed) {
  if (kapi::isIpLiteral(address)) return true;
  return serviceUrlAllowed && kapi::onvifDeviceServiceUrl(address).has_value();
}

}  // namespace

CameraTarget::CameraTarget(std::string ip, std::string mac, CameraLogin login, std::shared_ptr<CameraAuthorization> record)
    : ip_(std::move(ip)), mac_(std::move(mac)), login_(std::move(login)), record_(std::move(record)) {}

const CameraAuthorization& CameraTarget::record() const {
  // Also thrown after a read with recordOrDefault, even when the MAC had a record, because
  // loginOrDefault hands back the login alone.
  if (!record_) throw std::logic_error("camera target read without its record");
  return *record_;
}

void CameraTarget::checkQuery(const Request& request, const TargetRules& rules) {
  const std::string ip = request.require("ipaddress", rules.answer);
  // Presence is settled before form: a bad address with no mac is answered for the missing mac.
  request.require("mac", rules.answer);
  if (!acceptableAddress(ip, rules.serviceUrlAllowed)) rejectParameter(rules.answer, "ipaddress");
}

Task<CameraTarget> CameraTarget::read(const Request& request, TargetRules rules) {
  checkQuery(request, rules);
  std::string ip = request.require("ipaddress", rules.answer);
  std::string mac = request.require("mac", rules.answer);
  switch (rules.login) {
    case LoginFrom::none:
      break;
    case LoginFrom::query: {
      CameraLogin login{request.require("username", rules.answer), request.require("password", rules.answer)};
      co_return CameraTarget(std::move(ip), std::move(mac), std::move(login));
    }
    case LoginFrom::record: {
      auto record = co_await requireRecord(mac);
      // Copied, not moved: the record is shared with the credential cache, and moving its strings
      // out would empty them for the other holders.
      CameraLogin login{record->userName, record->password};
      co_return CameraTarget(std::move(ip), std::move(mac), std::move(login), std::move(record));
    }
    case LoginFrom::recordOrDefault: {
      CameraLogin login = co_await loginOrDefault(mac);
      co_return CameraTarget(std::move(ip), std::move(mac), std::move(login));
    }
  }
  // Reached by LoginFrom::none, with a default-made login and no record.
  co_return CameraTarget(std::move(ip), std::move(mac));
}

Task<CameraTarget> CameraTarget::withRecord(std::string ip, std::string mac) {
  kapi::requireIpLiteral(ip);
  auto record = co_await requireRecord(mac);
  CameraLogin login{record->userName, record->password};
  co_return CameraTarget(std::move(ip), std::move(mac), std::move(login), std::move(record));
}

Task<std::shared_ptr<CameraAuthorization>> requireRecord(std::string mac) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) throw CustomError("No camera settings found");
  co_return record;
}

Task<CameraLogin> defaultCameraLogin() {
  CameraLogin login = co_await PreferenceHelper::getFallbackCameraLogin();
  co_return login;
}

Task<CameraLogin> loginOrDefault(std::string mac) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  // A stored record decides even if its name or password is empty; the default is fetched only
  // without one.
  if (record) co_return CameraLogin{record->userName, record->password};
  CameraLogin login = co_await defaultCameraLogin();
  co_return login;
}

}  // namespace cvm
