/*
 * Binds the URL paths of ONVIF access to the functions that do the camera work. All but two routes
 * pass through one wrapper, which reads the camera and its login from the request, awaits the
 * operation and turns the result into a reply, or logs the exception and answers with an invalid
 * parameter. Small adapters fit the wrapper to operations that take the camera alone or the
 * request body as well. The other two are coroutines of their own that catch nothing.
 */
#include "onvif/routes.hpp"

#include <charconv>
#include <cmath>

#include "core/camera/camera_reply.hpp"
#include "core/camera/common_utils.hpp"
#include "onvif/onvif_configuration.hpp"

namespace cvm {
namespace {

using C = OnvifConfiguration;
using Params = std::span<const std::string>;
constexpr auto kInvalid = MissingAnswer::invalidParameter;

// An operation yields either the members of a success reply or a finished reply; overload
// resolution picks the form, so the wrapper needs no case for it.
Reply answer(Json members) { return successReply(std::move(members)); }
Reply answer(Reply reply) { return reply; }

// Every ONVIF route reads its camera the same way (ipaddress, mac and the login from `login`; the
// address may be the URL of the camera's device service) and answers every failure, a missing
// parameter included, with 500 "Invalid parameter".
template <class Op>
Handler onvifRoute(LoginFrom login, Op op) {
  // The coroutine uses op and login out of the closure and the request by reference, so the
  // handler and the request must outlive the task.
  return [op = std::move(op), login](const Request& r, Params) -> Task<Reply> {
    std::optional<Reply> reply;
    try {
      const TargetRules rules{kInvalid, login, true};
      CameraTarget camera = co_await CameraTarget::read(r, rules);
      // op is called inside the try, so what it throws before returning a task, as for a bad query
      // value, is caught like a failure of the task itself.
      reply = answer(co_await op(std::move(camera), r));
    } catch (const std::exception& e) {
      logFailure(onvifFailure(e));
    }
    co_return reply ? std::move(*reply) : CommonUtils::invalidParameter();
  };
}

// The login of the query ("username", "password").
template <class Op>
Handler withLogin(Op op) {
  return onvifRoute(LoginFrom::query, [op](CameraTarget c, const Request&) { return op(std::move(c)); });
}

// The login held for the camera's MAC.
template <class Op>
Handler withRecord(Op op) {
  return onvifRoute(LoginFrom::record, [op](CameraTarget c, const Request&) { return op(std::move(c)); });
}

// POST routes with a text body.
template <class Op>
Handler withBody(Op op) {
  return onvifRoute(LoginFrom::record, [op](CameraTarget c, const Request& r) { return op(std::move(c), r.body); });
}

// A decimal text of the query; anything else is an invalid parameter.
double decimal(const Request& r, std::string_view name) {
  const std::string text = r.require(name, kInvalid);
  double v = 0;
  // from_chars skips no leading blanks and takes no plus sign, and its end pointer shows
  // leftovers: "0.5" passes, "0.5x" stops before the x and is rejected. "inf" and "nan" do parse,
  // hence the check for a finite value.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) rejectParameter(kInvalid, name);
  return v;
}

}  // namespace

void registerOnvifRoutes(RouteTable& t) {
  t.get("/api/getSnapshot", withRecord(&C::getSnapshot));
  // Passes both query values on as they come, without reading a CameraTarget first.
  t.get("/api/getCameraInformation", [](const Request& r, Params) -> Task<Reply> {
    co_return co_await C::getCameraInformation(r.param("ipaddress"), r.param("mac"));
  });
  t.get("/api/getImagingSettings", withRecord(&C::getImagingSettings));
  t.get("/api/getOptions", withRecord(&C::getOptions));
  t.get("/api/setImagingSettings", onvifRoute(LoginFrom::record, [](CameraTarget c, const Request& r) {
          // All four numbers are parsed, left to right, before the operation is called, so one bad
          // number keeps every setting from the camera.
          ImagingValues values{decimal(r, "contrast"), decimal(r, "colorSaturation"), decimal(r, "brightness"),
                               decimal(r, "sharpness")};
          return C::setImagingSettings(std::move(c), values);
        }));
  t.get("/api/getProfiles", withLogin(&C::getProfiles));
  t.get("/api/getVideoSourceConfigurationOptions", withLogin(&C::getVideoEncoderConfigurationOptions));
  t.get("/api/getVideoStreamingDetail", withRecord(&C::getVideoStreamingDetail));
  t.get("/api/getFirmwareUpgrade", withLogin(&C::getFirmwareUpgrade));
  t.get("/api/getCapabilities", withRecord(&C::getCapabilities));
  t.get("/api/updateUser", onvifRoute(LoginFrom::record, [](CameraTarget c, const Request& r) {
          // The query's username and password are the new ones here, which is why the login for
          // reaching the camera comes from the record.
          CameraLogin changed{r.require("username", kInvalid), r.require("password", kInvalid)};
          return C::updateUser(std::move(c), std::move(changed));
        }));
  t.get("/api/getUserName", withRecord(&C::getUserName));
  t.get("/api/getDns", withLogin(&C::getDns));
  t.get("/api/getNetworkDefaultGateway", withLogin(&C::getNetworkDefaultGateway));
  t.get("/api/getNetworkInterfaces", withLogin(&C::getNetworkInterfaces));
  t.get("/api/setNetworkInterfaces", withLogin(&C::setNetworkInterfaces));
  t.get("/api/getNetworkDetail", withRecord(&C::getNetworkDetail));
  t.get("/api/setNetworkDefaultGateway", withLogin(&C::setNetworkDefaultGateway));
  t.get("/api/setDNS", withLogin(&C::setDns));
  t.get("/api/systemReboot", withRecord(&C::systemReboot));
  t.get("/api/systemMaintenance", onvifRoute(LoginFrom::record, [](CameraTarget c, const Request& r) {
          return C::systemMaintenance(std::move(c), r.require("type", kInvalid));
        }));
  t.get("/api/setSystemFactoryDefault", withLogin(&C::setSystemFactoryDefault));

  t.post("/api/setVideoEncoderConfiguration", withBody(&C::setVideoEncoderConfiguration));
  t.post("/api/updateNetworkDetail", withBody(&C::updateNetworkDetail));
  // Its failures escape: the plain-text 500.
  t.post("/api/updateNetworkWithOutToken", [](const Request& r, Params) -> Task<Reply> {
    const TargetRules rules{MissingAnswer::internalServerError, LoginFrom::record, true};
    CameraTarget camera = co_await CameraTarget::read(r, rules);
    co_return co_await C::updateNetworkWithOutToken(std::move(camera), r.body);
  });
}

}  // namespace cvm
