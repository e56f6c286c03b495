// The console line of a failed request: its target with every secret of the query masked whole.
#include <gtest/gtest.h>

#include "core/camera/common_utils.hpp"

namespace cvm {
namespace {

TEST(FailedRequestMasking, SecretsAreMaskedBeforeTheQueryIsDecoded) {
  // A password whose escapes decode to a separator, a pair or a line break is masked whole.
  const std::pair<const char*, const char*> routes[] = {
      {"/api/toolAuth", "password"},
      {"/api/addToolUser", "password"},
      {"/api/updateToolUser", "newPassword"},
      {"/api/addSecurityProfileData", "password"},
  };
  for (const auto& [route, name] : routes) {
    for (const char* escape : {"%26", "%2C", "%3D", "%0A", "%2c%26%0d%0a"}) {
      const std::string target = std::string(route) + "?username=u&" + name + "=ab" + escape + "cd=ef&role=x%20y";
      EXPECT_EQ(CommonUtils::maskRequestTarget(target), std::string(route) + "?username=****&" + name + "=****&role=x y")
          << target;
    }
  }
  const std::pair<const char*, const char*> cases[] = {
      {"/api/getSnapshot?ip=1.2.3.4&mac=a", "/api/getSnapshot?ip=1.2.3.4&mac=a"},
      {"/api/x?Password=&user", "/api/x?Password=****&user"},
      {"/api/x?pass%77ord=secret", "/api/x?password=****"},  // an escaped name is still that name
      {"/api/x?a=%ZZ&password=s%26t", "/api/x?a=%ZZ&password=****"},  // what does not decode stays
      // A template in the query: its JSON secrets are found in the decoded text.
      {"/api/saveBulkConfig?bulk_config=%7B%22Smtp.Password%22%3A%22x%26y%22%7D",
       R"(/api/saveBulkConfig?bulk_config={"Smtp.Password":"****"})"},
      {"/api/x?url=http%3A%2F%2Fadmin%3Apw%40192.0.2.1%2F", "/api/x?url=http://****@192.0.2.1/"},
      {"/api/camera-detail/192.0.2.1", "/api/camera-detail/192.0.2.1"},
  };
  for (const auto& [target, masked] : cases) EXPECT_EQ(CommonUtils::maskRequestTarget(target), masked) << target;
}

}  // namespace
}  // namespace cvm
