// A generic third-party ONVIF client reads the fake camera: the fake speaks ONVIF as other clients
// expect it, not only as our own client does.
#ifdef CVM_HAVE_LIBONVIF
#include <onvif.h>

#include <cstring>
#include <memory>

#include "onvif/onvif_fixture.hpp"

// The client's XML library keeps a few parser allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libxml2.so\n"; }

namespace cvm::test {
namespace {

class LibOnvifClient : public OnvifTest {
 protected:
  std::unique_ptr<OnvifData> client(const std::string& user, const std::string& password) {
    auto d = std::make_unique<OnvifData>();
    std::memset(d.get(), 0, sizeof(OnvifData));
    std::snprintf(d->xaddrs, sizeof d->xaddrs, "%s", onvif.deviceServiceAddress().c_str());
    std::snprintf(d->device_service, sizeof d->device_service, "POST /onvif/device_service HTTP/1.1\r\n");
    std::snprintf(d->username, sizeof d->username, "%s", user.c_str());
    std::snprintf(d->password, sizeof d->password, "%s", password.c_str());
    return d;
  }
};

TEST_F(LibOnvifClient, ReadsDeviceMediaNetworkAndImaging) {
  onvif.setClockSkew(std::chrono::hours(-3));
  auto d = client("admin", "vorpy");
  ASSERT_EQ(getTimeOffset(d.get()), 0) << d->last_error;
  EXPECT_NEAR(static_cast<double>(d->time_offset), -3 * 3600.0, 5);
  ASSERT_EQ(getCapabilities(d.get()), 0) << d->last_error;
  EXPECT_NE(std::string(d->media_service).find("/onvif/media_service"), std::string::npos);
  EXPECT_NE(std::string(d->imaging_service).find("/onvif/imaging_service"), std::string::npos);

  ASSERT_EQ(getDeviceInformation(d.get()), 0) << d->last_error;
  EXPECT_STREQ(d->serial_number, "SN0001");

  ASSERT_EQ(getProfileToken(d.get(), 0), 0) << d->last_error;
  EXPECT_STREQ(d->profileToken, "profile_1");
  ASSERT_EQ(getProfile(d.get()), 0) << d->last_error;
  EXPECT_STREQ(d->videoSourceConfigurationToken, "vs_1");
  EXPECT_EQ(d->width, 1920);
  ASSERT_EQ(getStreamUri(d.get()), 0) << d->last_error;
  EXPECT_EQ(std::string(d->stream_uri), "rtsp://" + address + "/stream/profile_1");

  ASSERT_EQ(getNetworkInterfaces(d.get()), 0) << d->last_error;
  EXPECT_EQ(std::string(d->ip_address_buf), address);
  EXPECT_STREQ(d->networkInterfaceToken, "eth0");
  EXPECT_EQ(d->prefix_length, 24);
  EXPECT_FALSE(d->dhcp_enabled);

  ASSERT_EQ(getImagingSettings(d.get()), 0) << d->last_error;
  EXPECT_EQ(d->brightness, 50);
  EXPECT_EQ(d->contrast, 30);

  // Every request after the clock read carried a token that the fake accepted.
  for (const auto& call : onvif.calls())
    if (call.action != "GetSystemDateAndTime" && call.action != "GetCapabilities") {
      EXPECT_TRUE(call.authenticated) << call.action;
    }
}

TEST_F(LibOnvifClient, AWrongPasswordIsRefused) {
  auto d = client("admin", "wrong");
  ASSERT_EQ(getTimeOffset(d.get()), 0);
  ASSERT_EQ(getCapabilities(d.get()), 0);
  EXPECT_NE(getDeviceInformation(d.get()), 0);
  EXPECT_FALSE(onvif.lastCall("GetDeviceInformation")->authenticated);
}

}  // namespace
}  // namespace cvm::test
#endif
