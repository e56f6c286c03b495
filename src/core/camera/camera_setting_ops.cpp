/*
 * Carries a kAPI camera request from query to typed answer. The URL builders join an address and a
 * KapiQuery into text for cameraUrl; the fetch functions send it and hand the reply to judge,
 * which makes a FetchResult from status and charset. The readers then apply the error-line rule of
 * judgeReply and split the body into pairs. A failure made at an early step passes through the
 * later ones unchanged, so a caller can check once, at the end. Work that grows with the body goes
 * through decodeWhereItFits.
 */
#include "core/camera/camera_setting_ops.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/common_utils.hpp"
#include "util/text_codec.hpp"
#include "util/time_limits.hpp"

namespace cvm::kapi {

// The arguments are taken by value because the query is read after the co_await resumes, when
// something a reference named could be gone.
Task<std::string> sharedSenderUrl(std::string mac, std::string ip, KapiQuery query) {
  std::string base = co_await CommonUtils::getBaseUrl(std::move(mac), std::move(ip));
  co_return cameraUrl(base + "/" + query.text());
}

std::string urlB1(const CameraAuthorization& record, std::string_view ip, const KapiQuery& query) {
  requireIpLiteral(ip);
  return cameraUrl(record.builderUrl(std::string(ip), "/kAPI/" + query.text()));
}

std::string urlB2(const CameraAuthorization& record, const KapiQuery& query) {
  // A record without a stored address gives the empty text here, which is no IP literal, so the
  // call ends in CustomError before a URL is built.
  requireIpLiteral(record.ip.value_or(""));
  return cameraUrl(record.buildUrl("/kAPI/" + query.text()));
}

std::string urlB3(const CameraAuthorization& record, std::string_view ip, const KapiQuery& query) {
  requireIpLiteral(ip);
  return cameraUrl(record.buildUrlIpAddress(std::string(ip), "/kAPI/" + query.text()));
}

std::string urlPlainHttp(std::string_view ip, const KapiQuery& query) {
  requireIpLiteral(ip);
  return cameraUrl("http://" + urlHost(std::string(ip)) + "/kAPI/" + query.text());
}

bool allowsPlainHttp(const CameraAuthorization& record) {
  return record.httpOrhttps == 0 || record.httpOrhttps == 2;
}

std::string replyText(const net::HttpResponse& response) {
  std::string charset;
  if (auto type = response.headers.get("content-type")) {
    // Lower case makes the parameter name and the charset comparable: Text/XML; Charset="UTF-8";
    // x=1 leaves utf-8 after the cut at the semicolon, the trim and the removal of the quotes.
    const std::string lower = text::toLower(*type);
    if (auto at = lower.find("charset="); at != std::string::npos) {
      std::string_view v = std::string_view(lower).substr(at + 8);
      v = v.substr(0, v.find(';'));
      v = text::trim(v);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // Copied, since v only views lower, which ends with this block.
      charset = std::string(v);
    }
  }
  const std::string& body = response.body;
  if (charset == "utf-8" || charset == "utf8") {
    if (auto bad = text::invalidUtf8Offset(body))
      throw std::runtime_error("Invalid UTF-8 data at byte " + std::to_string(*bad));
    return body;
  }
  if (charset == "us-ascii" || charset == "ascii") {
    // The first byte above 0x7F refuses the whole body, even where the bytes would read as UTF-8:
    // the declared charset binds.
    for (std::size_t i = 0; i < body.size(); ++i)
      if (static_cast<unsigned char>(body[i]) > 0x7F)
        throw std::runtime_error("Invalid US-ASCII data at byte " + std::to_string(i));
    return body;
  }
  // ISO 8859-1 gives every byte a character, so this branch has no invalid input to report.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") return text::latin1ToUtf8(body);
  // No charset (or one we do not know): UTF-8 when it reads as such; ISO 8859-1 otherwise.
  return text::isValidUtf8(body) ? body : text::latin1ToUtf8(body);
}

FetchResult judge(const net::HttpResponse& response) {
  // Only 200 counts as an answer to read; a 204 is a failure too. 401 and 403 are told apart as a
  // refused login, and other statuses are the camera's error.
  if (response.status != 200)
    return FetchResult::failure("Failed to fetch data: " + std::to_string(response.status),
                                response.status == 401 || response.status == 403 ? FailureKind::loginRefused
                                                                                  : FailureKind::cameraError);
  // replyText throws when the body contradicts its declared charset; caught here, so that callers
  // get a failure value and no exception.
  try {
    return FetchResult::success(replyText(response));
  } catch (const std::exception& e) {
    return FetchResult::failure("XML Parsing Error: " + failureText(e), FailureKind::unreadableReply);
  }
}

FailureKind failureKindOf(const std::exception& e) {
  // The order of the tests matters: TimedOut and HttpBusy are asked first, so that one which is
  // also an HttpError keeps its own kind. Any other exception type ends as loginRefused.
  if (dynamic_cast<const TimedOut*>(&e)) return FailureKind::timedOut;
  if (dynamic_cast<const net::HttpBusy*>(&e)) return FailureKind::busy;
  if (auto* http = dynamic_cast<const net::HttpError*>(&e)) return http->timedOut ? FailureKind::timedOut : FailureKind::unreachable;
  // A challenge the client cannot answer (none, or an unsupported scheme): the login cannot be used.
  return FailureKind::loginRefused;
}

namespace {

// The body's text is checked (and converted from ISO 8859-1) where decodeWhereItFits puts a body of
// its size, so that a camera's 250 MB reply does not hold the loop.
Task<FetchResult> judgeOffTheLoop(net::HttpResponse response) {
  // The size is read first, because the move into decode leaves response without its body.
  const std::size_t bytes = response.body.size();
  auto decode = [r = std::move(response)] { return judge(r); };
  FetchResult result = co_await decodeWhereItFits(bytes, std::move(decode));
  co_return result;
}

}  // namespace

Task<FetchResult> fetchThrough(NegotiatingHttpClient& client, net::HttpRequest request) {
  net::HttpResponse response;
  try {
    response = co_await client.send(std::move(request));
  } catch (const std::exception& e) {
    co_return FetchResult::failure("Error: " + failureText(e), failureKindOf(e));
  }
  // The decoding stands outside the try, so the "Error: " text is kept for exchanges that brought
  // no reply; a 500 from the camera is a reply and goes to judge.
  co_return co_await judgeOffTheLoop(std::move(response));
}

Task<FetchResult> fetch(CameraLogin login, net::HttpRequest request, net::FetchOptions options) {
  // The client lives in this coroutine's frame, so the reference that fetchThrough holds stays
  // valid across its suspensions.
  AuthLoggingHttpClient client(std::move(login.userName), std::move(login.password), std::move(options));
  FetchResult result = co_await fetchThrough(client, std::move(request));
  co_return result;
}

Task<FetchResult> fetchGet(CameraLogin login, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  net::FetchOptions options = net::cameraFetchOptions();
  FetchResult result = co_await fetch(std::move(login), std::move(request), options);
  co_return result;
}

// Needs at least one URL, as urls[0] is read before any count is checked. With three URLs, a
// timeout on the first and a 404 from the second, the result is the failure for 404 and the third
// is not asked.
Task<FetchResult> fetchFirstAnswer(CameraLogin login, std::vector<std::string> urls) {
  AuthLoggingHttpClient client(std::move(login.userName), std::move(login.password));
  for (std::size_t i = 0;; ++i) {
    net::HttpResponse response;
    try {
      response = co_await client.get(urls[i]);
    } catch (const std::exception&) {
      // The rethrow keeps the last attempt's exception type for the caller; those of earlier
      // attempts are dropped.
      if (i + 1 == urls.size()) throw;
      continue;
    }
    co_return co_await judgeOffTheLoop(std::move(response));
  }
}

namespace {

// A line of the camera's settings: a key of element-name characters before its first "=".
bool isKeyValueLine(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  // "Time.NTP.Server = a=b" counts, its key trimmed to Time.NTP.Server; "Alarm[0]=1" does not,
  // because of the brackets, and neither does "=5", whose key is empty.
  const std::string_view key = text::trim(line.substr(0, eq));
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

Failure invalidData() { return Failure{FailureKind::cameraError, "Invalid data"}; }

// A read's body without its error lines; "Invalid data" when error lines came and no key=value line.
// A body without error lines is handed on as it came.
FetchResult withoutErrorLines(std::string body) {
  // The first pass only decides: whether the body is returned whole, refused or filtered is known
  // once all its lines were seen.
  bool errors = false, settings = false;
  text::forEachLine(body, [&](std::string_view line) {
    if (isErrorLine(line)) errors = true;
    else if (isKeyValueLine(line)) settings = true;
  });
  if (!errors) return FetchResult::success(std::move(body));
  if (!settings) return invalidData();
  std::string kept;
  kept.reserve(body.size());
  // A flag and not kept.empty(), which would still be true after a blank first line and lose that
  // line's break.
  bool first = true;
  text::forEachLine(body, [&](std::string_view line) {
    if (isErrorLine(line)) return;
    // The break goes before each later line, so "Error 400", "A.B=1", "C.D=2" become the last two
    // joined by one newline, with none added at the end.
    if (!first) kept += '\n';
    first = false;
    kept.append(line);
  });
  return FetchResult::success(std::move(kept));
}

}  // namespace

bool isErrorLine(std::string_view line) {
  // A key holds no blank and no "[", so a key=value line cannot begin like this.
  line = text::trim(line);
  // Case and code both count: "Error 404" or "error 500" is an ordinary line.
  return line.starts_with("Error 400") || line.starts_with("Error 500") || line.starts_with("[Error");
}

bool hasErrorLine(std::string_view body) {
  bool found = false;
  // found is asked first, so lines after a match are no longer examined, though the walk goes on.
  text::forEachLine(body, [&](std::string_view line) { found = found || isErrorLine(line); });
  return found;
}

FetchResult judgeReply(FetchResult result, ReplyTo to) {
  if (result.isError()) return result;
  if (to == ReplyTo::update) {
    if (hasErrorLine(result.value())) return invalidData();
    return result;
  }
  // Both read and eachSetting come here. The body is moved out of result, which is not used again.
  return withoutErrorLines(std::move(result).value());
}

FetchResult refuseBodyWith(FetchResult result, std::string_view marker) {
  if (result.isSuccess() && result.value().find(marker) != std::string::npos)
    return FetchResult::failure(std::move(result).value(), FailureKind::cameraError);
  return result;
}

KeyNormaliser regexKeyNormaliser(std::string pattern, std::string replacement) {
  // Compiled once and shared: RE2 cannot be copied, while std::function needs a copyable target.
  // Copies of the normaliser use the same pattern object, which RE2 allows from several threads at
  // once.
  auto re = std::make_shared<RE2>(pattern);
  // A bad pattern is reported when the normaliser is made, not at the first key.
  if (!re->ok()) throw std::invalid_argument("Invalid key pattern: " + pattern);
  return [re, replacement = std::move(replacement)](const std::string& key) {
    // GlobalReplace edits in place, hence the copy: with the pattern "Alarm\.\d+\." and "Alarm.",
    // the key Alarm.3.Enable becomes Alarm.Enable.
    std::string out = key;
    RE2::GlobalReplace(&out, *re, replacement);
    return out;
  };
}

Result<OrderedPairs> strictPairs(FetchResult result, ReplyTo to, const std::optional<KeySet>& keys,
                                 const KeyNormaliser& normalise) {
  // then() runs the lambda before it returns, so the references to keys and normalise are still
  // valid inside it.
  return judgeReply(std::move(result), to).then([&](std::string body) -> Result<OrderedPairs> {
    // Keys are normalised line by line, so lines whose keys normalise alike merge in reply order.
    OrderedPairs pairs = CommonUtils::parseStrictPairs(body, normalise);
    // The filter sees normalised keys, so the set must hold Alarm.Enable and not Alarm.3.Enable.
    // An empty set drops every pair; no set drops none.
    if (keys) std::erase_if(pairs, [&](const auto& p) { return !keys->contains(p.first); });
    return pairs;
  });
}

Result<OrderedPairs> keyValues(FetchResult result, const std::optional<KeySet>& keys, const KeyNormaliser& normalise) {
  return strictPairs(std::move(result), ReplyTo::read, keys, normalise);
}

Result<OrderedPairs> echoedValues(FetchResult result, const std::optional<KeySet>& keys, const KeyNormaliser& normalise) {
  return strictPairs(std::move(result), ReplyTo::update, keys, normalise);
}

Result<OrderedPairs> everyPair(FetchResult result, ReplyTo to, const std::optional<KeySet>& keys) {
  return judgeReply(std::move(result), to).then([&](std::string body) { return CommonUtils::parseXMLData(body, keys); });
}

std::size_t bodyBytes(const FetchResult& result) { return result.isSuccess() ? result.value().size() : 0; }

Task<Result<OrderedPairs>> keyValuesOf(FetchResult result, std::optional<KeySet> keys, KeyNormaliser normalise) {
  // Measured before result moves into the lambda. A failure measures 0 and comes out of keyValues
  // as it was.
  const std::size_t bytes = bodyBytes(result);
  // The lambda owns its inputs, as it may run on another thread. It is mutable so that it can move
  // the captured result on, which makes it good for one run.
  auto read = [result = std::move(result), keys = std::move(keys), normalise = std::move(normalise)]() mutable {
    return keyValues(std::move(result), keys, normalise);
  };
  Result<OrderedPairs> pairs = co_await decodeWhereItFits(bytes, std::move(read));
  co_return pairs;
}

Task<Result<OrderedPairs>> everyPairOf(FetchResult result, ReplyTo to, std::optional<KeySet> keys) {
  const std::size_t bytes = bodyBytes(result);
  auto read = [result = std::move(result), to, keys = std::move(keys)]() mutable {
    return everyPair(std::move(result), to, keys);
  };
  Result<OrderedPairs> pairs = co_await decodeWhereItFits(bytes, std::move(read));
  co_return pairs;
}

// Applies the update rule straight to the referenced body, so the caller keeps its result and no
// body is copied, as a call of judgeReply would need.
Result<Done> accepted(const FetchResult& result) {
  if (result.isError()) return result.fault();
  if (hasErrorLine(result.value())) return invalidData();
  return Done{};
}

}  // namespace cvm::kapi
