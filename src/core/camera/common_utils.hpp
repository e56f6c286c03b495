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

#include "core/routes/reply.hpp"
#include "util/runtime.hpp"

namespace cvm {

class AuthLoggingHttpClient;

// An error with one text; error replies show that text.
struct CustomError : std::runtime_error {
  explicit CustomError(const std::string& e) : std::runtime_error(e), error(e) {}
  std::string error;
};

// Either an error text or the camera's reply body.
class FetchResult {
 public:
  static FetchResult failure(std::string text) { return FetchResult(false, std::move(text)); }
  static FetchResult success(std::string body) { return FetchResult(true, std::move(body)); }
  bool isError() const { return !ok_; }
  bool isSuccess() const { return ok_; }
  const std::string& error() const { return text_; }
  const std::string& value() const { return text_; }
  template <class OnError, class OnSuccess>
  auto fold(OnError&& onError, OnSuccess&& onSuccess) const {
    return ok_ ? onSuccess(text_) : onError(text_);
  }

 private:
  FetchResult(bool ok, std::string t) : ok_(ok), text_(std::move(t)) {}
  bool ok_;
  std::string text_;
};

using KeySet = std::set<std::string, std::less<>>;
// Key=value pairs in the order of first insertion; a repeated key keeps its place, takes the later value.
using OrderedPairs = std::vector<std::pair<std::string, std::string>>;

// The text of a failure, as error replies show it (a CustomError gives its error text).
std::string failureText(const std::exception& e);
std::string failureText(std::exception_ptr e);

class CommonUtils {
 public:
  static Task<std::string> getBaseUrl(std::string mac, std::string ip);
  static Task<std::unique_ptr<AuthLoggingHttpClient>> negotiateAuthClient(std::string mac);
  static Task<FetchResult> callApiAndXmlResponse(std::string url, std::string mac);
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
};

}  // namespace cvm
