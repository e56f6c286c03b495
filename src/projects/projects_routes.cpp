/*
 * Reads the request parameters of the tool user, security profile and feedback routes and hands
 * them to the classes that do the work, whose Reply goes back unchanged. Parameters a route needs
 * are read with require, optional ones with param and a fallback. Indexes pass through one strict
 * number parser, so text that is not wholly a number never reaches the profile repository as a
 * position.
 */
#include "projects/projects_routes.hpp"

#include <charconv>
#include <stdexcept>

#include "core/camera/common_utils.hpp"
#include "util/text_codec.hpp"
#include "projects/project_report.hpp"
#include "projects/security_profile.hpp"
#include "projects/tool_auth.hpp"
#include "projects/user_feedback.hpp"

namespace cvm {
namespace {

using Params = std::span<const std::string>;

// A whole number with an optional sign and surrounding blanks; none for anything else.
std::optional<long long> wholeNumber(std::string_view text) {
  text = text::trim(text);
  // from_chars accepts a leading minus but not a plus, so "+7" is parsed as "7".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The parse must have used up the whole text: "12a" yields 12 but stops at the "a", so the
  // result is none. A number too large for long long sets ec and is none as well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Task<Reply> toolAuth(const Request& r, Params) {
  co_return ToolUserRepository::authenticateUser(r.require("username"), r.require("password"));
}

Task<Reply> addToolUser(const Request& r, Params) {
  // Separate declarations are read from left to right; as arguments of one call, the order of the
  // three reads would be unspecified.
  std::string username = r.require("username"), password = r.require("password"), role = r.require("role");
  co_return co_await ToolUserRepository::addUser(std::move(username), std::move(password), std::move(role));
}

Task<Reply> updateToolUser(const Request& r, Params) {
  std::string username = r.require("username"), newPassword = r.require("newPassword");
  co_return co_await ToolUserRepository::updateUserPassword(std::move(username), std::move(newPassword));
}

Task<Reply> deleteToolUser(const Request& r, Params) {
  std::string username = r.require("username");
  co_return co_await ToolUserRepository::deleteUser(std::move(username));
}

Task<Reply> getToolUserRole(const Request& r, Params) { co_return ToolUserRepository::getUserRole(r.require("username")); }

Task<Reply> getToolUsers(const Request&, Params) { co_return ToolUserRepository::getAllUsers(); }

Task<Reply> addSecurityProfileData(const Request& r, Params) {
  SecurityProfileRequest p;
  p.profile = r.require("profile");
  p.hostId = r.require("hostId");
  p.userType = r.require("userType");
  p.userName = r.require("userName");
  p.password = r.require("password");
  // An index that is given must name a position: anything else would add a profile instead of
  // changing the one the front end meant.
  if (auto index = r.param("updateIndex"); index && !text::trim(*index).empty()) {
    // " 3 " gives 3, while "3x" gives none and ends the request before the repository is called.
    // An absent or blank index leaves updateIndex unset. The range is not judged here: "-1" goes
    // on as -1.
    p.updateIndex = wholeNumber(*index);
    if (!p.updateIndex) co_return CommonUtils::invalidParameter();
  }
  // From here on an absent parameter becomes an empty text, so the repository sees no difference
  // between a field left out and one sent empty.
  p.selectedProtocol = r.param("selectedProtocol").value_or("");
  p.httpPortValue = r.param("httpPortValue").value_or("");
  p.httpsPortValue = r.param("httpsPortValue").value_or("");
  p.selectedDate = r.param("selectedDate").value_or("");
  p.selectedTime = r.param("selectedTime").value_or("");
  co_return co_await SecurityProfileRepository::addUser(std::move(p));
}

Task<Reply> getSecurityProfileData(const Request&, Params) {
  co_return SecurityProfileRepository::getSecurityProfileData();
}

Task<Reply> deleteSecurityProfileData(const Request& r, Params) {
  auto index = wholeNumber(r.require("index"));
  // Here the index is mandatory, so a blank one is refused too, and by an exception that leaves
  // the handler instead of a reply built here.
  if (!index) throw std::invalid_argument("index is not a whole number");
  co_return co_await SecurityProfileRepository::deleteSecurityProfileData(*index);
}

Task<Reply> sendFeedbackEmail(const Request& r, Params) {
  std::string receiverEmail = r.require("receiverEmail"), feedBack = r.require("feedBack"), rating = r.require("rating");
  co_return co_await UserFeedBack::sendFeedback(std::move(receiverEmail), std::move(feedBack), std::move(rating));
}

Task<Reply> versionUpdateUrl(const Request& r, Params) {
  std::string appVersion = r.require("appVersion");
  co_return co_await UserFeedBack::checkForVersionUpdate(std::move(appVersion));
}

}  // namespace

void registerProjectsRoutes(RouteTable& t) {
  t.get("/api/sendFeedbackEmail", sendFeedbackEmail);
  t.get("/api/versionUpdateUrl", versionUpdateUrl);
  t.get("/api/getToolUsers", getToolUsers);
  t.get("/api/toolAuth", toolAuth);
  t.get("/api/updateToolUser", updateToolUser);
  t.get("/api/addToolUser", addToolUser);
  t.get("/api/deleteToolUser", deleteToolUser);
  t.get("/api/getToolUserRole", getToolUserRole);
  t.get("/api/getSecurityProfileData", getSecurityProfileData);
  t.get("/api/addSecurityProfileData", addSecurityProfileData);
  t.get("/api/deleteSecurityProfileData", deleteSecurityProfileData);
  // The report's routes join the same table here, so a caller of this function need not register
  // them separately.
  registerProjectReportRoutes(t);
}

}  // namespace cvm
