// The Security menu (security profile, authentication, video authentication, access method) and the
// HTTP and HTTPS port steps at the end of a run. The security operations address the camera at the
// address and port of its stored record, which the profile, method and port steps change as they go.
#include <string>

#include "bulk/bulk_run.hpp"
#include "bulk/bulk_step_call.hpp"
#include "core/camera/camera_target.hpp"
#include "maintenance/security_config.hpp"

namespace cvm::bulk_steps {
namespace {

// The security profile that every installation has: commissioning a camera to it is no change.
constexpr std::string_view kDefaultProfile = "CORVANE Default";

// Commissioning refuses the factory-default password; the step is skipped for it, as for the default
// profile. An absent password passes (the commissioning then refuses the missing value itself).
Task<bool> profileWanted(const BulkSecurity& s) {
  if (*s.profile_name == kDefaultProfile) co_return false;
  if (!s.password) co_return true;
  const CameraLogin factory = co_await defaultCameraLogin();
  co_return *s.password != factory.password;
}

Task<bool> updateSecurity(const BulkRun& run, const BulkSecurity& s) {
  SecurityRequest request{run.ip(), run.mac(), s.user_name, s.password, s.user_type, s.host_id, s.profile_name};
  try {
    Result<SecurityCommissioning> result = co_await SecurityConfig::updateStandardSecurityMode(std::move(request));
    // "Already updated" is a success: the camera holds the profile.
    co_return result.isSuccess();
  } catch (const std::exception&) {
    co_return false;
  }
}

Task<bool> updatePort(const BulkRun& run, std::int64_t port, bool https) {
  auto send = [port = std::to_string(port), https](CameraTarget camera) {
    return https ? SecurityConfig::updateSecurityHTTPsPortNumber(std::move(camera), port)
                 : SecurityConfig::updateSecurityHTTPPortNumber(std::move(camera), port);
  };
  Task<bool> step = cameraStep(run, std::move(send));
  co_return co_await std::move(step);
}

}  // namespace

Task<void> securityMenu(BulkRun& run) {
  const BulkSecurity& s = *run.data().security;
  const auto& features = s.managed_feature;
  run.section("Security");

  if (checkFeature(features, "Security Profile", s.profile_name)) {
    const bool wanted = co_await profileWanted(s);
    if (wanted) {
      const bool ok = co_await updateSecurity(run, s);
      storeAndReport(run, BulkList::securityProfileSetup, ok, run.section("Security"), "profile_name", *s.profile_name);
    }
  }
  if (checkFeature(features, "Authentication", s.authentication)) {
    auto send = [value = *s.authentication](CameraTarget camera) {
      return SecurityConfig::updateSecurityAuthentication(std::move(camera), value, "", true);
    };
    Task<bool> step = cameraStep(run, std::move(send));
    const bool ok = co_await std::move(step);
    storeAndReport(run, BulkList::securityAuthentication, ok, run.section("Security"), "security_authentication",
                   *s.authentication);
  }
  if (checkFeature(features, "Authenticate Video", s.authenticate_video)) {
    auto send = [value = std::string(*s.authenticate_video ? "1" : "0")](CameraTarget camera) {
      return SecurityConfig::updateSecurityVideoAuthenticate(std::move(camera), value, "", true);
    };
    Task<bool> step = cameraStep(run, std::move(send));
    const bool ok = co_await std::move(step);
    storeAndReport(run, BulkList::securityVideoAuthentication, ok, run.section("Security"),
                   "security_video_authentication", *s.authenticate_video);
  }
  if (checkFeature(features, "HTTP Method", s.httpMethod)) {
    auto send = [value = *s.httpMethod](CameraTarget camera) {
      return SecurityConfig::updateSecurityHTTP_HTTP(std::move(camera), value);
    };
    Task<bool> step = cameraStep(run, std::move(send));
    const bool ok = co_await std::move(step);
    storeAndReport(run, BulkList::securityHttpsMethod, ok, run.section("Security"), "security_Https_Method",
                   *s.httpMethod);
  }
}

// Runs after every other step: a new port changes how the program reaches the camera. The operation
// stores a port in the camera's record only once the camera has taken it, so a port that stays in
// force when the other port step fails is also the one the record holds.
Task<void> portSteps(BulkRun& run) {
  const BulkSecurity& s = *run.data().security;
  if (s.httpPort) {
    const bool ok = co_await updatePort(run, *s.httpPort, false);
    storeAndReport(run, BulkList::securityHttpPort, ok, run.section("Security"), "portNumber",
                   std::to_string(*s.httpPort));
  }
  if (s.httpsPort) {
    const bool ok = co_await updatePort(run, *s.httpsPort, true);
    storeAndReport(run, BulkList::securityHttpsPort, ok, run.section("Security"), "portNumber",
                   std::to_string(*s.httpsPort));
  }
}

}  // namespace cvm::bulk_steps
