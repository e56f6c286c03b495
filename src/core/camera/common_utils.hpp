#pragma once
// The shared camera request helpers and the reply convention of the camera routes.
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/camera/camera_result.hpp"
#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

class AuthLoggingHttpClient;

// An error with one text; error replies show that text.
struct CustomError : std::runtime_error {
  explicit CustomError(const std::string& e) : std::runtime_error(e), error(e) {}
  std::string error;
};


// The text of a failure, as error replies show it (a CustomError gives its error text).
std::string failureText(const std::exception& e);
std::string failureText(std::exception_ptr e);

class CommonUtils {
 public:
  static Task<std::string> getBaseUrl(std::string mac, std::string ip);
  static Task<std::unique_ptr<AuthLoggingHttpClient>> negotiateAuthClient(std::string mac);
  static Task<FetchResult> callApiAndXmlResponse(std::string url, std::string mac);
  // The reply to an update: an error line anywhere in the camera's answer is "Invalid data".
  static Task<Reply> callApi(std::string url, std::string mac, std::optional<KeySet> keys = std::nullopt);
  static Reply fetchresult(const FetchResult& result, const std::optional<KeySet>& keys = std::nullopt);
  static Task<Reply> callApiIgnoreErrors(std::string url, std::string mac);
  static Reply fetchResultIgnoreErrors(const FetchResult& result);
  static OrderedPairs parseXMLData(std::string_view body, const std::optional<KeySet>& keys = std::nullopt);
  // The strict reading: a line is used only when it splits at "=" into exactly two parts. Each key
  // passes through `mapKey` (when given) before it enters the map, so keys that map alike merge.
  static OrderedPairs parseStrictPairs(std::string_view body,
                                       const std::function<std::string(const std::string&)>& mapKey = {});
  static Reply parseErrorHandling(const std::string& error);
  static Reply handleCatchErrors(const std::exception& failure);
  static Reply invalidParameter();
  static Reply jsonEncodingResponse(const Json& object);
  static Task<Reply> callApiAudio(std::string url, std::string mac, std::string xmlBody);
  static std::string maskSensitiveData(std::string_view text);
  // A request target ("/path?query") as a console line may show it: every value of a secret query
  // parameter (a name ending in "user", "username", "password" or "deviceid", any letter case) is
  // masked whole before anything is decoded, then the rest is decoded and masked as above.
  static std::string maskRequestTarget(std::string_view target);
  // maskSensitiveData for a camera's reply body, whose values run to the end of their line: the whole
  // value of an element whose name ends in "password" is masked.
  static std::string maskReplyText(std::string_view text);
};

}  // namespace cvm
