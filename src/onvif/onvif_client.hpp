#pragma once
// The ONVIF client: a connection bound to one camera address and one login, its start-up exchange,
// the SOAP transport with the failure texts of a failed exchange, and the client's own operations.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/runtime.hpp"
#include "onvif/soap.hpp"

namespace cvm::onvif {

struct OnvifLogin {
  std::string address;  // as the caller gives it
  std::string userName;
  std::string password;
  bool operator==(const OnvifLogin&) const = default;
};

// kapi::onvifDeviceServiceUrl(address); CustomError "Invalid parameter" when there is none.
std::string deviceServiceAddress(const std::string& address);

// <name xmlns="(device namespace)"/>: the body of a device operation without parameters.
XmlFragment deviceBody(XmlName name);

struct DeviceInformation {
  std::optional<std::string> manufacturer, model, firmwareVersion, serialNumber, hardwareId;
};

struct DnsEntry {
  std::optional<std::string> type;
  std::optional<std::string> ipv4Address;
};

struct DnsInformation {
  std::optional<bool> fromDHCP;
  std::vector<DnsEntry> dnsManual;
  std::vector<DnsEntry> dnsFromDHCP;
};

struct OnvifUser {
  std::string userName;
  std::optional<std::string> password;
  std::string userLevel;
};

// A media profile as the camera reports it; the configurations stay reply maps (null when absent).
struct MediaProfile {
  std::string token;
  Json videoSourceConfiguration;
  Json videoEncoderConfiguration;
};

enum class MediaVersion { v1, v2 };

// Logger names of the records that reach the ONVIF log.
inline constexpr const char* kTransportLogger = "Transport";
inline constexpr const char* kClientLogger = "OnvifClient";
inline constexpr const char* kDeviceLogger = "DeviceManagement";
inline constexpr const char* kMediaLogger = "Media";
inline constexpr const char* kImagingLogger = "Imaging";

// One exchange: POST of the envelope to the address (20 s to connect, 10 s for the reply). Returns the
// reply; throws OnvifError with the Parts' texts on a failed exchange and on a Fault in a 200 reply.
Task<SoapReply> exchange(std::string address, std::string envelope);

class OnvifConnection {
 public:
  // Reads the camera's clock (the connection's offset) and its service addresses, without the login.
  static Task<std::shared_ptr<OnvifConnection>> connect(OnvifLogin login);

  const OnvifLogin& login() const { return login_; }
  const std::string& deviceService() const { return device_; }
  const std::optional<std::string>& mediaService() const { return media1_; }
  const std::optional<std::string>& media2Service() const { return media2_; }
  const std::optional<std::string>& imagingService() const { return imaging_; }
  // Camera UTC minus local UTC, measured when this connection was made and again when a secured
  // request is refused as not authorized.
  std::chrono::milliseconds clockOffset() const { return clockOffset_; }
  // The media version the client uses for profiles, stream and snapshot addresses: 2.0 when offered.
  std::optional<MediaVersion> preferredMedia() const;

  // The Body map of the reply to body sent in an envelope of that kind (secured kinds carry the login).
  Task<Json> request(EnvelopeKind kind, std::string address, XmlFragment body) const;
  // The secured envelope of the client / the envelope with tt, trt and tds declared.
  Task<Json> securedRequest(std::string address, XmlFragment body) const {
    return request(EnvelopeKind::secured, std::move(address), std::move(body));
  }
  Task<Json> securedRequestCustom(std::string address, XmlFragment body) const {
    return request(EnvelopeKind::custom, std::move(address), std::move(body));
  }

  // A request that a camera answers without a login (GetServices, GetCapabilities); when the camera
  // refuses it as not authorized, it is sent once more with the security header.
  Task<Json> openRequest(std::string address, XmlFragment body) const;
  // Reads the camera's clock again (GetSystemDateAndTime, without the login) and keeps its offset.
  Task<void> measureClock() const;

  // The client's own operations.
  Task<Json> getCapabilities() const;  // the Capabilities map, without a security header
  Task<DeviceInformation> getDeviceInformation() const;
  Task<std::string> systemReboot() const;  // the reply's message text
  Task<DnsInformation> getDNS() const;
  Task<std::vector<OnvifUser>> getUsers() const;
  Task<std::vector<MediaProfile>> getProfiles(MediaVersion version) const;
  Task<std::string> getStreamUri(MediaVersion version, std::string profileToken) const;
  Task<std::string> getSnapshotUri(MediaVersion version, std::string profileToken) const;

  // A connection with known service addresses (tests of the request builders).
  OnvifConnection(OnvifLogin login, std::string deviceService);

 private:
  const std::string& mediaAddress(MediaVersion version) const;
  Task<Json> securedExchange(EnvelopeKind kind, std::string address, XmlFragment body) const;
  // A refused request is sent again only when the camera's clock moved by more than this.
  static constexpr std::chrono::seconds kClockTolerance{5};

  OnvifLogin login_;
  std::string device_;
  std::optional<std::string> media1_, media2_, imaging_;
  mutable std::chrono::milliseconds clockOffset_{0};  // loop thread only
};

}  // namespace cvm::onvif
