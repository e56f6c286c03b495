#pragma once
// The ONVIF side of the fake camera: device, media (1.0 and 2.0) and imaging services under "/onvif/"
// of a FakeCamera, at the addresses that its GetServices and GetCapabilities replies name.
//
// Requests other than the date and time, services and capabilities must carry a UsernameToken with a
// valid PasswordDigest whose Created lies within two minutes of the camera's clock; otherwise the
// camera answers 400 with a NotAuthorized fault. Knobs: clock skew, a fault instead of GetServices,
// two network interfaces, elements left out of replies, RebootNeeded, a fault for any action, the
// media profiles. Every SOAP body received is recorded.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_camera.hpp"

namespace cvm::test {

struct OnvifCall {
  std::string path;      // "/onvif/device_service", ...
  std::string action;    // local name of the body's first element ("GetDeviceInformation")
  std::string envelope;  // the request body as received
  bool authenticated = false;
};

struct FakeProfile {
  std::string token = "profile_1";
  std::optional<std::string> sourceToken = "vs_1";  // none: no video source configuration
  bool encoder = true;
};

struct FakeOnvifUser {
  std::string password;
  std::string level = "Administrator";
};

class FakeOnvif {
 public:
  // hostPort: how the service addresses name the camera ("127.0.0.5" or "127.0.0.5:8080").
  FakeOnvif(FakeCamera& camera, std::string hostPort);

  void setUser(const std::string& name, const std::string& password, const std::string& level = "Administrator");
  void setClockSkew(std::chrono::seconds skew);
  void setFaultOnGetServices(bool on);
  // GetServices and GetCapabilities answer only a request with a valid login.
  void setDiscoveryNeedsLogin(bool on);
  void setTwoInterfaces(bool on);
  // Leaves out every element of that local name from the replies that would carry it ("HwAddress",
  // "RebootNeeded", "UploadUri", "Sharpness", "Device", "DNSFromDHCP", "FromDHCP", "JPEG", ...).
  void omit(const std::string& elementName);
  void setRebootNeeded(bool on);
  void setDhcp(bool on);
  void setMedia2(bool on);
  void setProfiles(std::vector<FakeProfile> profiles);
  void setUploadUri(std::string uri);
  void setUploadDelay(std::string delay);
  // Answers the action with this status and a SOAP fault.
  void setFault(const std::string& action, unsigned status = 500);
  void setDeviceInformation(std::string model, std::string hardwareId);
  void setHwAddress(std::string mac);

  std::vector<OnvifCall> calls() const;
  std::vector<std::string> actions() const;  // authenticated or not, in order
  std::optional<OnvifCall> lastCall(const std::string& action) const;
  void clearCalls();
  std::map<std::string, FakeOnvifUser> users() const;
  std::map<std::string, double> imaging() const;  // Brightness, ColorSaturation, Contrast, Sharpness

  std::string deviceServiceAddress() const { return "http://" + hostPort_ + "/onvif/device_service"; }

  // Builds the reply to one envelope (also usable without a server).
  Reply handle(const std::string& path, const std::string& envelope);

 private:
  std::string body(const std::string& action, const std::string& path, const std::string& envelope,
                   unsigned& status);
  bool omitted(const std::string& name) const { return omitted_.contains(name); }
  bool checkToken(const std::string& envelope) const;

  std::string hostPort_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeOnvifUser> users_{{"admin", {"vorpy", "Administrator"}}};
  std::chrono::seconds skew_{0};
  bool faultOnGetServices_ = false, discoveryNeedsLogin_ = false, twoInterfaces_ = false, rebootNeeded_ = true, dhcp_ = false, media2_ = false;
  std::set<std::string> omitted_;
  std::vector<FakeProfile> profiles_{FakeProfile{}};
  std::optional<std::string> uploadUri_, uploadDelay_;
  std::map<std::string, unsigned> faults_;
  std::string model_ = "FC-5000", hardwareId_ = "FC5000-HW", hwAddress_ = "02:00:00:ab:cd:ef";
  std::map<std::string, double> imaging_{{"Brightness", 50}, {"ColorSaturation", 40}, {"Contrast", 30}, {"Sharpness", 20}};
  std::vector<OnvifCall> calls_;
};

// A free loopback address 127.a.b.c (random, so that parallel test programs do not meet) on which port
// 80 can be bound.
std::string freeLoopbackAddress();

}  // namespace cvm::test
