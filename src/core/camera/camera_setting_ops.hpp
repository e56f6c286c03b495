#pragma once
// The machinery of kAPI camera operations: URL forms over a KapiQuery, the exchange that makes a
// FetchResult (with the kind of a failure), and the typed readers of a reply. Operations return
// Result<...>; the route boundary (camera_reply.hpp) turns those into replies.
//
//   auto camera = co_await CameraTarget::withRecord(ip, mac);
//   auto query = KapiQuery::update().add("Time.NTP.Server", server);
//   FetchResult r = co_await kapi::fetchGet(camera.login(), kapi::urlB1(camera.record(), camera.ip(), query));
//   co_return kapi::keyValues(r);
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_url.hpp"
#include "core/camera/http_transport.hpp"
#include "core/camera/kapi_query.hpp"
#include "util/runtime.hpp"

namespace cvm {

class CameraAuthorization;
class AuthLoggingHttpClient;
class NegotiatingHttpClient;
struct CameraLogin;

namespace kapi {

// ---- URL forms (each checks that the address it uses is an IP literal) ----

// Pattern A: CommonUtils::getBaseUrl(mac, ip) + "/" + query.
Task<std::string> sharedSenderUrl(std::string mac, std::string ip, KapiQuery query);
// B1: the request's IP with the builders' port rule.
std::string urlB1(const CameraAuthorization& record, std::string_view ip, const KapiQuery& query);
// B2: the stored address (its IP) with effectivePort; the request's IP is not used.
std::string urlB2(const CameraAuthorization& record, const KapiQuery& query);
// B3: the request's IP with effectivePort.
std::string urlB3(const CameraAuthorization& record, std::string_view ip, const KapiQuery& query);
// "http://<ip>/kAPI/<query>": plain HTTP on port 80, whatever the record says.
std::string urlPlainHttp(std::string_view ip, const KapiQuery& query);
// Whether the record lets a login go over plain HTTP (HTTP only, or both).
bool allowsPlainHttp(const CameraAuthorization& record);

// ---- the exchange ----

// The reply body as text, by the charset of its content type. Without a charset, UTF-8 when the bytes
// are valid UTF-8, else ISO 8859-1. Throws std::runtime_error when a declared charset does not fit.
std::string replyText(const net::HttpResponse& response);
// A reply as a FetchResult: 200 gives the text; another status "Failed to fetch data: <code>"; an
// undecodable body "XML Parsing Error: <e>".
FetchResult judge(const net::HttpResponse& response);
// The kind of a failure that ended an exchange without a reply.
FailureKind failureKindOf(const std::exception& e);
// One request through the client; a failure without a reply gives "Error: <e>". Never throws.
Task<FetchResult> fetchThrough(NegotiatingHttpClient& client, net::HttpRequest request);
// One GET (or the given request) through a new AuthLoggingHttpClient with the login.
Task<FetchResult> fetchGet(CameraLogin login, std::string url);
Task<FetchResult> fetch(CameraLogin login, net::HttpRequest request,
                        net::FetchOptions options = net::cameraFetchOptions());
// GETs the URLs in order through one client, going on to the next only when an attempt brings no
// reply at all; the first reply decides. The last attempt's failure escapes (the route's plain 500).
Task<FetchResult> fetchFirstAnswer(CameraLogin login, std::vector<std::string> urls);

// ---- reading a reply ----
//
// Error lines in a camera's 200 reply, one rule for every sender. An error line is a line that,
// trimmed, begins "Error 400", "Error 500" or "[Error"; a key=value line never is one, whatever its
// value holds. What such a line means depends on what the request asked for.

bool isErrorLine(std::string_view line);
// Whether an error line stands anywhere in the body.
bool hasErrorLine(std::string_view body);

enum class ReplyTo {
  // A change or a command: an error line anywhere refuses it, also when the camera echoed other
  // settings of the same request.
  update,
  // A read of one or more groups: an error line is a group the camera lacks and is left out; the
  // read fails only when error lines came and no key=value line.
  read,
  // A change of several settings whose caller judges each setting by its echo (a bulk run's detail
  // steps): read as a read, so that a refused setting leaves out its own key alone.
  eachSetting,
};

// The body as the rule reads it: an update's as it came, a read's without its error lines; a body
// that the rule refuses is the failure "Invalid data". A failure stays as it is.
FetchResult judgeReply(FetchResult result, ReplyTo to);

// A success whose body holds `marker` anywhere becomes a failure whose text is the whole body.
FetchResult refuseBodyWith(FetchResult result, std::string_view marker);

using KeyNormaliser = std::function<std::string(const std::string&)>;
// Replaces every match of an RE2 pattern in a key (e.g. "Alarm\\.\\d+\\." by "Alarm.").
KeyNormaliser regexKeyNormaliser(std::string pattern, std::string replacement);

// The strict pair reading of a reply to `to`: a line counts only when it splits at "=" into exactly
// two parts; keys normalised, kept when in `keys` (every key without a set).
Result<OrderedPairs> strictPairs(FetchResult result, ReplyTo to, const std::optional<KeySet>& keys = std::nullopt,
                                 const KeyNormaliser& normalise = {});
// strictPairs of a read.
Result<OrderedPairs> keyValues(FetchResult result, const std::optional<KeySet>& keys = std::nullopt,
                               const KeyNormaliser& normalise = {});
// strictPairs of the camera's echo to an update.
Result<OrderedPairs> echoedValues(FetchResult result, const std::optional<KeySet>& keys = std::nullopt,
                                  const KeyNormaliser& normalise = {});
// The lenient reading: every pair, the key before the first "=" (a value that holds "=" stays
// whole), kept when in `keys`, once the rule has judged the reply as one to `to`.
Result<OrderedPairs> everyPair(FetchResult result, ReplyTo to, const std::optional<KeySet>& keys = std::nullopt);
// The length of a success's body (0 for a failure): what decodeWhereItFits measures.
std::size_t bodyBytes(const FetchResult& result);
// keyValues and everyPair where decodeWhereItFits puts a reply of that size: a settings reply of up to
// 4 MiB is taken apart off the loop. `normalise` may run on another thread.
Task<Result<OrderedPairs>> keyValuesOf(FetchResult result, std::optional<KeySet> keys = std::nullopt,
                                       KeyNormaliser normalise = {});
Task<Result<OrderedPairs>> everyPairOf(FetchResult result, ReplyTo to, std::optional<KeySet> keys = std::nullopt);
// An update whose reply is not read: success unless the rule refuses it ("Invalid data").
Result<Done> accepted(const FetchResult& result);

}  // namespace kapi
}  // namespace cvm
