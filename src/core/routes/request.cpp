/*
 * Splits a request target into path and query text, and turns the query into a map of decoded
 * parameters. setTarget() only splits; the first parameter lookup decodes, so a broken escape
 * throws there. Later lookups share the cached map until the next setTarget().
 */
#include "core/routes/request.hpp"

#include <algorithm>
#include <cctype>

namespace cvm {

namespace {
// Gives -1 for a character that is no hex digit, which percentDecode() turns into BadRequest.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4", 0 + 2 < 2 fails, so hi is -1 and the
      // escape is refused. "%2F" gives 2 * 16 + 15 = 47, a slash.
      const int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) throw BadRequest("Invalid percent-encoding in query");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string, std::less<>> parseQuery(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.front() == '=') continue;
    auto eq = pair.find('=');
    // Decoding comes after the splitting, so an escaped separator stays data: "a=1%262" gives a
    // the value "1&2".
    std::string key = percentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string{} : percentDecode(pair.substr(eq + 1), true);
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

void Request::setTarget(std::string t) {
  target = std::move(t);
  std::string_view v = target;
  auto q = v.find('?');
  std::string_view p = v.substr(0, q);
  query = q == std::string_view::npos ? std::string{} : std::string(v.substr(q + 1));
  // Strip any fragment a client may have sent along.
  if (auto h = query.find('#'); h != std::string::npos) query.resize(h);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  path = std::string(p);
  // The cached map belongs to the old query; dropping it makes the next params() parse the new
  // one.
  params_.reset();
}

const std::map<std::string, std::string, std::less<>>& Request::params() const {
  // When parseQuery() throws, nothing is cached, so a later lookup parses and throws again.
  if (!params_) params_ = parseQuery(query);
  return *params_;
}

std::optional<std::string> Request::param(std::string_view name) const {
  const auto& p = params();
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

std::string Request::require(std::string_view name) const { return require(name, MissingAnswer::internalServerError); }

std::string Request::require(std::string_view name, MissingAnswer answer) const {
  auto v = param(name);
  if (!v) rejectParameter(answer, name);
  return *v;
}

void rejectParameter(MissingAnswer answer, std::string_view name) {
  if (answer == MissingAnswer::invalidParameter) throw InvalidParameter(std::string(name));
  throw MissingParameter(std::string(name));
}

}  // namespace cvm
