#include "core/camera/common_utils.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "util/text_codec.hpp"
#include "core/settings/preference_helper.hpp"

namespace cvm {

std::string failureText(const std::exception& e) {
  if (const auto* c = dynamic_cast<const CustomError*>(&e)) return c->error;
  return e.what();
}

std::string failureText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return failureText(err);
  } catch (...) {
  }
  return "Unknown error";
}

Task<std::string> CommonUtils::getBaseUrl(std::string mac, std::string ip) {
  kapi::requireIpLiteral(ip);
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) throw CustomError("camera Authorization is empty");
  co_return record->buildUrlIpAddress(ip, "/kAPI");
}

Task<std::unique_ptr<AuthLoggingHttpClient>> CommonUtils::negotiateAuthClient(std::string mac) {
  auto record = co_await PreferenceHelper::getCameraAuthorization(mac);
  if (!record) throw CustomError("camera Authorization is empty");
  co_return std::make_unique<AuthLoggingHttpClient>(record->userName, record->password);
}

Task<FetchResult> CommonUtils::callApiAndXmlResponse(std::string url, std::string mac) {
  std::unique_ptr<AuthLoggingHttpClient> client;
  try {
    client = co_await negotiateAuthClient(mac);
  } catch (const std::exception& e) {
    co_return FetchResult::failure("Error: " + failureText(e), FailureKind::badInput);
  }
  net::HttpRequest request;
  request.url = std::move(url);
  FetchResult result = co_await kapi::fetchThrough(*client, std::move(request));
  co_return result;
}

Task<Reply> CommonUtils::callApi(std::string url, std::string mac, std::optional<KeySet> keys) {
  FetchResult result = co_await callApiAndXmlResponse(std::move(url), std::move(mac));
  co_return fetchresult(result, keys);
}

Reply CommonUtils::fetchresult(const FetchResult& result, const std::optional<KeySet>& keys) {
  return toReply(FetchResult(result).then([&](std::string body) -> Result<OrderedPairs> {
    if (kapi::bodyReportsError(body)) return Failure{FailureKind::cameraError, "Invalid data"};
    return parseXMLData(body, keys);
  }));
}

Task<Reply> CommonUtils::callApiIgnoreErrors(std::string url, std::string mac) {
  FetchResult result = co_await callApiAndXmlResponse(std::move(url), std::move(mac));
  co_return fetchResultIgnoreErrors(result);
}

Reply CommonUtils::fetchResultIgnoreErrors(const FetchResult& result) {
  return toReply(FetchResult(result).then([](std::string body) { return parseXMLData(body); }));
}

namespace {

void putPair(OrderedPairs& pairs, std::string key, std::string value) {
  auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
  if (it != pairs.end()) it->second = std::move(value);
  else pairs.emplace_back(std::move(key), std::move(value));
}

template <class F>
void forEachLine(std::string_view body, F&& f) {
  while (true) {
    auto nl = body.find('\n');
    f(body.substr(0, nl));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
}

}  // namespace

OrderedPairs CommonUtils::parseXMLData(std::string_view body, const std::optional<KeySet>& keys) {
  OrderedPairs pairs;
  forEachLine(body, [&](std::string_view raw) {
    std::string_view line = text::trim(raw);
    auto eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) return;
    std::string key(text::trim(line.substr(0, eq)));
    if (keys && !keys->contains(key)) return;
    putPair(pairs, std::move(key), std::string(text::trim(line.substr(eq + 1))));
  });
  return pairs;
}

OrderedPairs CommonUtils::parseStrictPairs(std::string_view body,
                                           const std::function<std::string(const std::string&)>& mapKey) {
  OrderedPairs pairs;
  forEachLine(body, [&](std::string_view line) {
    if (text::trim(line).empty()) return;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) return;
    std::string key(text::trim(line.substr(0, eq)));
    if (mapKey) key = mapKey(key);
    putPair(pairs, std::move(key), std::string(text::trim(line.substr(eq + 1))));
  });
  return pairs;
}

Reply CommonUtils::parseErrorHandling(const std::string& error) {
  return Reply::json(Json{{"status", false}, {"error", error}}, 500);
}

Reply CommonUtils::handleCatchErrors(const std::exception& failure) {
  return parseErrorHandling("Invalid data format: " + failureText(failure));
}

Reply CommonUtils::invalidParameter() { return invalidParameterReply(); }

Reply CommonUtils::jsonEncodingResponse(const Json& object) { return Reply::json(object, 200); }

Task<Reply> CommonUtils::callApiAudio(std::string url, std::string mac, std::string xmlBody) {
  std::optional<Reply> reply;
  try {
    auto client = co_await negotiateAuthClient(mac);
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.add("Content-Type", "text/xml");
    setUtf8Body(request, std::move(xmlBody));
    auto response = co_await client->send(std::move(request));
    if (response.status != 200) {
      reply = parseErrorHandling("Failed: " + std::to_string(response.status));
    } else if (kapi::bodyReportsError(response.body)) {
      reply = parseErrorHandling("Invalid data");
    } else {
      reply = Reply::json(Json{{"status", true}, {"message", "Confidence updated"}}, 200);
    }
  } catch (const std::exception& e) {
    reply = parseErrorHandling(failureText(e));
  }
  co_return std::move(*reply);
}

namespace {

// Any letter case of "user=", "username=", "password=", "deviceid=": the value up to the next ",",
// "&", line break or the end becomes "****".
void maskKeyValues(std::string& s) {
  static constexpr std::array<std::string_view, 4> keys{"username=", "password=", "deviceid=", "user="};
  std::string lower = text::toLower(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t matched = 0;
    for (auto k : keys) {
      if (std::string_view(lower).substr(i, k.size()) == k) {
        matched = k.size();
        break;
      }
    }
    if (!matched) {
      out.push_back(s[i++]);
      continue;
    }
    out.append(s, i, matched);
    out += "****";
    i += matched;
    while (i < s.size() && s[i] != ',' && s[i] != '&' && s[i] != '\n' && s[i] != '\r') ++i;
  }
  s = std::move(out);
}

// "scheme://user:password@host" becomes "scheme://****@host".
void maskUserInfo(std::string& s) {
  std::size_t from = 0;
  while ((from = s.find("://", from)) != std::string::npos) {
    const std::size_t start = from + 3;
    std::size_t end = start;
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(s[end])))
      ++end;
    const std::size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
      s.replace(start, at - start, "****");
      end = start + 4 + (end - at);
    }
    from = end;
  }
}

}  // namespace

std::string CommonUtils::maskSensitiveData(std::string_view text) {
  std::string s(text);
  maskUserInfo(s);
  maskKeyValues(s);
  return s;
}

}  // namespace cvm
