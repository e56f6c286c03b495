#pragma once
// The shared machinery of the camera setting operations (kAPI): URL building with its safety rules,
// the two request patterns, the exchange that makes a FetchResult, and the reply builders.
//
// Pattern A (shared sender):   auto url = co_await kapi::sharedSenderUrl(mac, ip, "/element.cgi?action=read&group=Time");
//                              co_return co_await CommonUtils::callApi(url, mac);
// Pattern B (own builder):     auto rec = co_await kapi::requireRecord(mac);
//                              auto result = co_await kapi::fetchGet(loginOf(*rec), kapi::urlB1(*rec, ip, "element.cgi?..."));
//                              co_return kapi::dispatch(result, [](const std::string& body) { return kapi::keyValueReply(body, keys); });
//
// Values from the browser go through encodeValue() before they are put into a query; the structure
// ("&", "=", ",") is the caller's.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/camera/common_utils.hpp"
#include "core/camera/http_transport.hpp"
#include "core/settings/preference_helper.hpp"

namespace cvm {

class CameraAuthorization;

namespace kapi {

// ---- URL text ----

// An IPv4 literal (dotted quad) or an IPv6 literal (without brackets or zone).
bool isIpLiteral(std::string_view text);
// Throws CustomError "Invalid parameter" unless isIpLiteral(ip): a request cannot choose which host
// receives a camera's stored login.
void requireIpLiteral(std::string_view ip);
// A value as a query component: RFC 3986 unreserved characters stay, every other byte becomes %XX.
std::string encodeValue(std::string_view value);
// The URL text rule: characters that a URL cannot carry are percent-encoded (a blank becomes %20);
// "&", "=", "+", ",", ":" and existing %XX escapes stay; "#" begins a fragment, which is dropped.
// Throws std::invalid_argument when the result is not an absolute http or https URL with a host.
std::string cameraUrl(std::string_view text);
// cameraUrl(), and the host must be an IP literal; else CustomError "Invalid parameter".
std::string cameraUrlWithIpHost(std::string_view text);

// ---- the camera record and login ----

// The record of the MAC; CustomError "No camera settings found" when there is none (the failure
// escapes the operation, so the route answers the plain-text 500).
Task<std::shared_ptr<CameraAuthorization>> requireRecord(std::string mac);
CameraLogin loginOf(const CameraAuthorization& record);
// The default camera login: the setting "fallbackCameraLogin" (default admin / the factory password).
Task<CameraLogin> defaultCameraLogin();
// The record's login when the MAC has a record, else the default camera login.
Task<CameraLogin> loginOrDefault(std::string mac);

// ---- URL forms ----

// Pattern A: CommonUtils::getBaseUrl(mac, ip) + pathAndQuery (which starts with "/"), as a camera URL.
Task<std::string> sharedSenderUrl(std::string mac, std::string ip, std::string_view pathAndQuery);
// B1: the request's IP with the builders' port rule. pathAndQuery follows "/kAPI/".
std::string urlB1(const CameraAuthorization& record, std::string_view ip, std::string_view pathAndQuery);
// B2: the stored address (hostName) with effectivePort; the request's IP is not used.
std::string urlB2(const CameraAuthorization& record, std::string_view pathAndQuery);
// B3: the request's IP with effectivePort.
std::string urlB3(const CameraAuthorization& record, std::string_view ip, std::string_view pathAndQuery);

// ---- the exchange ----

// The reply body as text, by the charset of its content type. Without a charset, UTF-8 when the bytes
// are valid UTF-8, else ISO 8859-1. Throws std::runtime_error when a declared charset does not fit.
std::string replyText(const net::HttpResponse& response);
// Status 200: success with the text; other status: "Failed to fetch data: <code>"; undecodable body:
// "XML Parsing Error: <e>"; any failure: "Error: <e>". Never throws.
Task<FetchResult> fetchThrough(AuthLoggingHttpClient& client, net::HttpRequest request);
// One GET (or the given request) through a new AuthLoggingHttpClient with the login.
Task<FetchResult> fetchGet(CameraLogin login, std::string url);
Task<FetchResult> fetch(CameraLogin login, net::HttpRequest request,
                        net::FetchOptions options = net::cameraFetchOptions());

// ---- replies ----

// A camera that answered 200 but reports an error in its body: "Error 400" or "Error 500" anywhere,
// or a line that starts with "[Error".
bool bodyReportsError(std::string_view body);
// Error side: the shared error reply (CommonUtils::parseErrorHandling). Success side: onSuccess(body);
// whatever it throws becomes CommonUtils::handleCatchErrors.
Reply dispatch(const FetchResult& result, const std::function<Reply(const std::string&)>& onSuccess);

using KeyNormaliser = std::function<std::string(const std::string&)>;
// Replaces every match of an RE2 pattern in a key (e.g. "Alarm\\.\\d+\\." by "Alarm.").
KeyNormaliser regexKeyNormaliser(std::string pattern, std::string replacement);

// The key=value reply builder of pattern B: the strict pair reading, keys normalised, kept when in
// `keys` (every key without a set); 200 {"status": true, pairs...}. A failure gives the
// "Invalid data format: ..." reply. A body that reports an error (bodyReportsError) gives 500
// "Invalid data".
Reply keyValueReply(const std::string& body, const std::optional<KeySet>& keys = std::nullopt,
                    const KeyNormaliser& normalise = {});
// The reply of an update that does not read the camera's pairs: 200 {"status": true}, or 500
// "Invalid data" when the body reports an error.
Reply statusReply(const std::string& body);
Reply invalidDataReply();

}  // namespace kapi
}  // namespace cvm
