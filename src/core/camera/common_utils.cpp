#include "core/camera/common_utils.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include "core/camera/auth_logging_http_client.hpp"
#include "core/camera/camera_records.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/routes/request.hpp"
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
  const std::size_t bytes = kapi::bodyBytes(result);
  auto reply = [result = std::move(result), keys = std::move(keys)] { return fetchresult(result, keys); };
  Reply out = co_await decodeWhereItFits(bytes, std::move(reply));
  co_return out;
}

Reply CommonUtils::fetchresult(const FetchResult& result, const std::optional<KeySet>& keys) {
  return toReply(kapi::judgeReply(result, kapi::ReplyTo::update).then([&](std::string body) {
    return parseXMLData(body, keys);
  }));
}

Task<Reply> CommonUtils::callApiIgnoreErrors(std::string url, std::string mac) {
  FetchResult result = co_await callApiAndXmlResponse(std::move(url), std::move(mac));
  const std::size_t bytes = kapi::bodyBytes(result);
  auto reply = [result = std::move(result)] { return fetchResultIgnoreErrors(result); };
  Reply out = co_await decodeWhereItFits(bytes, std::move(reply));
  co_return out;
}

Reply CommonUtils::fetchResultIgnoreErrors(const FetchResult& result) {
  return toReply(FetchResult(result).then([](std::string body) { return parseXMLData(body); }));
}

namespace {

// Pairs in order of first appearance; a repeated key takes the later value in place. The index keeps
// a reply with many keys linear to read.
class PairCollector {
 public:
  void put(std::string key, std::string value) {
    auto [it, fresh] = position_.try_emplace(key, pairs_.size());
    if (fresh) pairs_.emplace_back(std::move(key), std::move(value));
    else pairs_[it->second].second = std::move(value);
  }
  OrderedPairs take() { return std::move(pairs_); }

 private:
  OrderedPairs pairs_;
  std::unordered_map<std::string, std::size_t> position_;
};

}  // namespace

OrderedPairs CommonUtils::parseXMLData(std::string_view body, const std::optional<KeySet>& keys) {
  PairCollector pairs;
  text::forEachLine(body, [&](std::string_view raw) {
    std::string_view line = text::trim(raw);
    auto eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) return;
    std::string key(text::trim(line.substr(0, eq)));
    if (keys && !keys->contains(key)) return;
    pairs.put(std::move(key), std::string(text::trim(line.substr(eq + 1))));
  });
  return pairs.take();
}

OrderedPairs CommonUtils::parseStrictPairs(std::string_view body,
                                           const std::function<std::string(const std::string&)>& mapKey) {
  PairCollector pairs;
  text::forEachLine(body, [&](std::string_view line) {
    if (text::trim(line).empty()) return;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) return;
    std::string key(text::trim(line.substr(0, eq)));
    if (mapKey) key = mapKey(key);
    pairs.put(std::move(key), std::string(text::trim(line.substr(eq + 1))));
  });
  return pairs.take();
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
    } else if (kapi::hasErrorLine(response.body)) {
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

bool isKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// A "," ends a masked value only where the next pair of a list begins ("user=a,password=b,level=2"):
// a password that holds a comma itself is masked whole.
bool startsPair(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && isKeyChar(s[j])) ++j;
  return j > i && j < s.size() && s[j] == '=';
}

// The names whose values are secrets (lower case), wherever a name ends in one of them.
constexpr std::array<std::string_view, 4> kSecretNames{"username", "password", "deviceid", "user"};

bool isSecretName(std::string_view name) {
  const std::string lower = text::toLower(name);
  return std::ranges::any_of(kSecretNames, [&](std::string_view k) { return std::string_view(lower).ends_with(k); });
}

// Any letter case of "user=", "username=", "password=", "deviceid=": the value up to the next "&",
// line break, "," that begins the next pair, or the end becomes "****".
void maskKeyValues(std::string& s) {
  std::string lower = text::toLower(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t matched = 0;
    for (auto k : kSecretNames) {
      if (std::string_view(lower).substr(i, k.size()) == k && i + k.size() < s.size() && s[i + k.size()] == '=') {
        matched = k.size() + 1;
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
    while (i < s.size() && s[i] != '&' && s[i] != '\n' && s[i] != '\r' && !(s[i] == ',' && startsPair(s, i + 1))) ++i;
  }
  s = std::move(out);
}

// A kAPI reply line "<element>=<value>" whose element name ends in "password" (Smtp.Password, a
// share's Cifs.Password): the whole rest of the line becomes "****". In a reply such a value runs to
// the line's end and may hold "&" or ",", where the key=value rule of queries stops.
void maskPasswordLines(std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t nl = s.find('\n', at);
    const std::size_t end = nl == std::string::npos ? s.size() : nl;
    std::string_view line = std::string_view(s).substr(at, end - at);
    const std::size_t eq = line.find('=');
    bool secret = false;
    if (eq != std::string_view::npos) {
      const std::string_view key = text::trim(line.substr(0, eq));
      secret = !key.empty() && std::all_of(key.begin(), key.end(), isKeyChar) && text::toLower(key).ends_with("password");
    }
    if (secret) {
      out.append(line.substr(0, eq + 1));
      out += "****";
      if (line.ends_with('\r')) out += '\r';
    } else {
      out.append(line);
    }
    if (nl == std::string::npos) break;
    out += '\n';
    at = nl + 1;
  }
  s = std::move(out);
}

// The user information of every URL becomes "****": "scheme://user:password@host" gives
// "scheme://****@host", and the same inside a percent-encoded URL ("http%3A%2F%2Fuser%3Apw%40host",
// as a URL travels in a query), whatever the letter case of its escapes.
void maskUserInfo(std::string& s) {
  const std::string lower = text::toLower(s);
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t plain = lower.find("://", from);
    const std::size_t encoded = lower.find("%3a%2f%2f", from);
    const std::size_t mark = std::min(plain, encoded);
    if (mark == std::string::npos) break;
    const bool isEncoded = mark == encoded;
    const std::size_t start = mark + (isEncoded ? 9 : 3);
    // The authority ends at the path, query or fragment (or its escape), a blank, or the next pair.
    std::size_t end = start;
    std::size_t at = std::string::npos;
    while (end < s.size()) {
      const char c = s[end];
      if (c == '/' || c == '?' || c == '#' || c == '&' || std::isspace(static_cast<unsigned char>(c))) break;
      if (isEncoded && c == '%') {
        const std::string_view escape = std::string_view(lower).substr(end, 3);
        if (escape == "%2f" || escape == "%3f" || escape == "%23" || escape == "%26") break;
        if (escape == "%40") at = end;
      }
      if (c == '@') at = end;
      ++end;
    }
    if (at != std::string::npos) {
      out.append(s, copied, start - copied);
      out += "****";
      copied = at;
    }
    from = std::max(end, start);
  }
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

// The text value of every JSON member whose name holds "password" in any letter case (a template's
// "Smtp.Password", a body's "password") becomes "****".
void maskJsonSecrets(std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // The end of the JSON string that starts at `open` (the index after its closing quote), or npos.
  auto stringEnd = [&](std::size_t open) {
    for (std::size_t j = open + 1; j < s.size(); ++j) {
      if (s[j] == '\\') ++j;
      else if (s[j] == '"') return j + 1;
    }
    return std::string::npos;
  };
  while (i < s.size()) {
    if (s[i] != '"') {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t nameEnd = stringEnd(i);
    if (nameEnd == std::string::npos) break;
    out.append(s, i, nameEnd - i);
    std::size_t j = nameEnd;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    const bool secret = j < s.size() && s[j] == ':' &&
                        text::toLower(std::string_view(s).substr(i, nameEnd - i)).find("password") != std::string::npos;
    i = nameEnd;
    if (!secret) continue;
    ++j;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    if (j >= s.size() || s[j] != '"') continue;
    const std::size_t valueEnd = stringEnd(j);
    out.append(s, i, j - i);
    if (valueEnd == std::string::npos) {  // cut off inside the value: nothing of it is shown
      out += "\"****";
      i = s.size();
      break;
    }
    out += "\"****\"";
    i = valueEnd;
  }
  out.append(s, std::min(i, s.size()), std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string CommonUtils::maskReplyText(std::string_view text) {
  std::string s(text);
  maskPasswordLines(s);
  return maskSensitiveData(s);
}

std::string CommonUtils::maskSensitiveData(std::string_view text) {
  std::string s(text);
  maskUserInfo(s);
  maskKeyValues(s);
  maskJsonSecrets(s);
  return s;
}

std::string CommonUtils::maskRequestTarget(std::string_view target) {
  // Decoded first, "password=ab%26cd" would be masked only up to the "&" its escape becomes.
  const auto decoded = [](std::string_view part, bool plusAsSpace) {
    try {
      return percentDecode(part, plusAsSpace);
    } catch (const std::exception&) {
      return std::string(part);
    }
  };
  const auto q = target.find('?');
  std::string out = decoded(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    out += '?';
    std::string_view query = target.substr(q + 1);
    for (bool first = true;; first = false) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (!first) out += '&';
      const auto eq = pair.find('=');
      const std::string name = decoded(pair.substr(0, eq), true);
      out += name;
      if (eq != std::string_view::npos) out += '=' + (isSecretName(name) ? std::string("****") : decoded(pair.substr(eq + 1), true));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return maskSensitiveData(out);
}

}  // namespace cvm
