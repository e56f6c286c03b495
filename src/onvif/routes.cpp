#include "onvif/routes.hpp"

#include "onvif/onvif_configuration.hpp"

namespace cvm {
namespace {

using Params = std::span<const std::string>;
using C = OnvifConfiguration;

// Handlers pass absent query parameters on; the operations check them.
template <class Op>
Handler withLogin(Op op) {
  return [op](const Request& r, Params) -> Task<Reply> {
    co_return co_await op(r.param("ipaddress"), r.param("mac"), r.param("username"), r.param("password"));
  };
}

template <class Op>
Handler withIpMac(Op op) {
  return [op](const Request& r, Params) -> Task<Reply> { co_return co_await op(r.param("ipaddress"), r.param("mac")); };
}

template <class Op>
Handler withMacIp(Op op) {
  return [op](const Request& r, Params) -> Task<Reply> { co_return co_await op(r.param("mac"), r.param("ipaddress")); };
}

// POST routes with a text body: the body is read before the query.
template <class Op>
Handler withBody(Op op) {
  return [op](const Request& r, Params) -> Task<Reply> {
    std::string body = r.body;
    co_return co_await op(r.param("ipaddress"), r.param("mac"), std::move(body));
  };
}

}  // namespace

void registerOnvifRoutes(RouteTable& t) {
  t.get("/api/getSnapshot", withIpMac(&C::getSnapshot));
  t.get("/api/getCameraInformation", withIpMac(&C::getCameraInformation));
  t.get("/api/getImagingSettings", withMacIp(&C::getImagingSettings));
  t.get("/api/getOptions", withMacIp(&C::getOptions));
  t.get("/api/setImagingSettings", [](const Request& r, Params) -> Task<Reply> {
    co_return co_await C::setImagingSettings(r.param("mac"), r.param("ipaddress"), r.param("contrast"),
                                             r.param("colorSaturation"), r.param("brightness"), r.param("sharpness"));
  });
  t.get("/api/getProfiles", withLogin(&C::getProfiles));
  t.get("/api/getVideoSourceConfigurationOptions", withLogin(&C::getVideoEncoderConfigurationOptions));
  t.get("/api/getVideoStreamingDetail", withIpMac(&C::getVideoStreamingDetail));
  t.get("/api/getFirmwareUpgrade", withLogin(&C::getFirmwareUpgrade));
  t.get("/api/getCapabilities", withIpMac(&C::getCapabilities));
  t.get("/api/updateUser", withLogin(&C::updateUser));
  t.get("/api/getUserName", withIpMac(&C::getUserName));
  t.get("/api/getDns", withLogin(&C::getDns));
  t.get("/api/getNetworkDefaultGateway", withLogin(&C::getNetworkDefaultGateway));
  t.get("/api/getNetworkInterfaces", withLogin(&C::getNetworkInterfaces));
  t.get("/api/setNetworkInterfaces", withLogin(&C::setNetworkInterfaces));
  t.get("/api/getNetworkDetail", withIpMac(&C::getNetworkDetail));
  t.get("/api/setNetworkDefaultGateway", withLogin(&C::setNetworkDefaultGateway));
  t.get("/api/setDNS", withLogin(&C::setDns));
  t.get("/api/systemReboot", withIpMac(&C::systemReboot));
  t.get("/api/systemMaintenance", [](const Request& r, Params) -> Task<Reply> {
    co_return co_await C::systemMaintenance(r.param("ipaddress"), r.param("mac"), r.param("type"));
  });
  t.get("/api/setSystemFactoryDefault", withLogin(&C::setSystemFactoryDefault));

  t.post("/api/setVideoEncoderConfiguration", withBody(&C::setVideoEncoderConfiguration));
  t.post("/api/uploadFirmwareUpgrade", [](const Request& r, Params) -> Task<Reply> {
    co_return co_await C::uploadFirmwareUpgrade(r, r.param("mac"), r.param("ipaddress"));
  });
  t.post("/api/updateNetworkDetail", withBody(&C::updateNetworkDetail));
  t.post("/api/updateNetworkWithOutToken", withBody(&C::updateNetworkWithOutToken));
}

}  // namespace cvm
