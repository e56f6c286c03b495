// The camera's user accounts.
#include "maintenance/device_management.hpp"
#include "maintenance/maintenance_routes.hpp"
#include "maintenance/result_route.hpp"

namespace cvm {
namespace {

// These routes name the address "ipAddress" and reach the camera at its stored address.
Task<CameraTarget> storedCamera(const Request& r) {
  std::string ip = r.require("ipAddress");
  std::string mac = r.require("mac");
  auto record = co_await requireRecord(mac);
  // The login is built before the next line moves the record into the target; read after that
  // move, the pointer could already be null.
  CameraLogin login{record->userName, record->password};
  co_return CameraTarget(std::move(ip), std::move(mac), std::move(login), std::move(record));
}

// The camera of the query and the named parameters, read before anything is sent.
Task<Result<AccountChange>> create(const Request& r) {
  std::string user = r.require("user"), password = r.require("password"), level = r.require("level");
  CameraTarget camera = co_await storedCamera(r);
  co_return co_await DeviceManagement::createNewDeviceUser(std::move(camera), std::move(user), std::move(password),
                                                           std::move(level));
}

Task<Result<CameraText>> update(const Request& r) {
  std::string user = r.require("user"), password = r.require("password"), entered = r.require("enteredPassword"),
              level = r.require("level");
  CameraTarget camera = co_await storedCamera(r);
  // The entered password goes first, ahead of the user name, unlike the order in create. All four
  // are strings, so a swapped pair would still compile.
  co_return co_await DeviceManagement::updateDeviceUser(std::move(camera), std::move(entered), std::move(user),
                                                        std::move(password), std::move(level));
}

// Besides the camera only the user's name is needed, as the target already holds the stored login.
Task<Result<AccountChange>> remove(const Request& r) {
  std::string user = r.require("user");
  CameraTarget camera = co_await storedCamera(r);
  co_return co_await DeviceManagement::deleteDeviceUser(std::move(camera), std::move(user));
}

}  // namespace

void registerDeviceUserRoutes(RouteTable& t) {
  // Listing goes through cameraRoute, which hands the lambda a finished CameraTarget; create,
  // update and remove take the bare request and build theirs with storedCamera.
  t.get("/api/deviceUsers",
        cameraRoute([](CameraTarget c, const Request&) { return DeviceManagement::getDeviceUsers(std::move(c)); }));
  t.get("/api/createDeviceUser", resultRoute(create));
  t.get("/api/updateDeviceUser", resultRoute(update));
  t.get("/api/deleteDeviceUser", resultRoute(remove));
  // No MAC is read and no CameraTarget is built: the address, name and password go on without a
  // lookup of the camera's record here.
  t.get("/api/createUserCredential", resultRoute([](const Request& r) {
          return AccountManagment::createNewUser(r.require("ipAddress"), r.require("user"), r.require("password"));
        }));
}

}  // namespace cvm
