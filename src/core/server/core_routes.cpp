// The routes that the application core answers itself.
#include "core/camera/pass_through_routes.hpp"
#include "core/notices/websocket_manager.hpp"
#include "core/server/core_routes.hpp"
#include "core/routes/subsystems.hpp"
#include "core/server/certificate_route.hpp"
#include "core/settings/preference_helper.hpp"
#include "platform/network_info.hpp"

namespace cvm {

namespace {

using Params = std::span<const std::string>;

Task<Reply> getEulaStatus(const Request&, Params) {
  auto flag = co_await PreferenceHelper::getEulaStatus();
  // A flag that was never stored is reported as false, the same as a stored false.
  co_return Reply::json({{"status", true}, {"eulaStatus", flag.value_or(false)}});
}

// The status text is handed on as it came, without a check of its value. Both fields of the reply
// tell whether the save worked, not what was saved.
Task<Reply> saveEulaStatus(const Request& r, Params) {
  auto status = r.param("status");
  if (!status) co_return Reply::text(400, "Missing status parameter");
  bool saved = co_await PreferenceHelper::saveEulaStatus(*status);
  co_return Reply::json({{"status", saved}, {"saveEula", saved}});
}

Task<Reply> getIsAdvanced(const Request& r, Params) {
  auto mac = r.require("mac");
  auto flag = co_await PreferenceHelper::getAdvancedStatus(mac);
  co_return Reply::json({{"mac", mac}, {"isAdvanced", flag.value_or(false)}});
}

Task<Reply> setIsAdvanced(const Request& r, Params) {
  auto mac = r.require("mac");
  // A missing parameter compares unequal to "true" as well, so leaving it out stores false.
  bool flag = r.param("isAdvanced") == "true";  // exactly "true": letter case counts here
  bool saved = co_await PreferenceHelper::saveAdvancedStatus(mac, flag);
  co_return Reply::json({{"mac", mac}, {"isAdvanced", saved}});
}

Task<Reply> networks(const Request&, Params) {
  auto list = [] { return networksReply(); };
  co_return Reply::json(co_await runBlocking(std::move(list)));
}

Task<Reply> accessIp(const Request&, Params) {
  auto find = [] { return accessIpReply(); };
  co_return Reply::json(co_await runBlocking(std::move(find)));
}

// Sends a fixed sample message and answers 200 without looking at whether a client received it.
Task<Reply> testNotification(const Request&, Params) {
  WebSocketManager::send({{"macAddress", "00:00:5E:00:53:01"},
                          {"ipAddress", "192.168.1.1"},
                          {"type", "firmware"},
                          {"status", "completed"},
                          {"message", "Firmware Upgrade successfully Completed"}});
  co_return Reply::text(200, "successfully Tigger Notification");
}

// Echoes the request body byte for byte. It is labelled JSON but not parsed, so an empty body
// comes back as an empty 200.
Task<Reply> postcheck(const Request& r, Params) { co_return Reply::bytes(200, r.body, kContentTypeJson); }

}  // namespace

// Paths need the "/api/" prefix to be reached through the dispatcher, as destinationOf() sends
// other paths to the web socket, the relay or the static files.
void registerCoreRoutes(RouteTable& t) {
  t.get("/api/accessIp", accessIp);
  t.get("/api/networks", networks);
  t.get("/api/setIsAdvanced", setIsAdvanced);
  t.get("/api/getIsAdvanced", getIsAdvanced);
  t.get("/api/testNotification", testNotification);
  registerCertificateRoute(t);
  registerCameraPassThroughRoutes(t);
  t.get("/api/saveEulaStatus", saveEulaStatus);
  t.get("/api/getEulaStatus", getEulaStatus);
  t.post("/api/postcheck", postcheck);
}

// useSubsystems() must have run before this, or only the core's routes are entered. The order
// matters if a literal route is repeated: the later registration, here the subsystem's, replaces
// the core's.
void registerAllRoutes(RouteTable& t) {
  registerCoreRoutes(t);
  registerSubsystemRoutes(t);
}

}  // namespace cvm
