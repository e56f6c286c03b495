/*
 * Builds SOAP request envelopes and turns camera replies into JSON maps for typed readers. On the
 * way out, a login token with a fresh nonce and a shifted time is hashed into a password digest
 * and written around the body by the XML writer. On the way in, the parsed elements become nested
 * maps by recursion, and the Body and a Fault in it are copied out. A Fault is not thrown, so the
 * caller has to look for it. The readers throw on a wrong shape or an unreadable number.
 */
#include "onvif/soap.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <pugixml.hpp>
#include <unordered_map>

#include <fmt/format.h>

namespace cvm::onvif {

// The parts are joined without separators and the nonce goes in as raw bytes; passing its Base64
// text instead would give a digest that the camera cannot match.
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string input;
  input.reserve(nonce.size() + created.size() + password.size());
  input.append(nonce).append(created).append(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Through EVP: a bare SHA1 symbol may be taken by another library in the process.
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is not available");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string formatCreated(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor, not rounding toward zero, keeps the fraction between 0 and 999999 microseconds even
  // before 1970. A fraction of 345078 is written as .345 and then 078, while 345000 stops at .345.
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 1000);
  if (micros % 1000 != 0) out += fmt::format("{:03}", micros % 1000);
  return out + "Z";
}

std::string randomNonce() {
  std::string nonce(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
    throw std::runtime_error("No secure random bytes available");
  return nonce;
}

UsernameToken freshToken(std::string userName, std::string password, std::chrono::milliseconds clockOffset) {
  // Cut to microseconds, the finest step formatCreated writes. With a clockOffset of 5000 the
  // token is dated five seconds ahead of this machine.
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return UsernameToken{std::move(userName), std::move(password), randomNonce(), now + clockOffset};
}

std::string buildEnvelope(EnvelopeKind kind, const XmlFragment& body, const UsernameToken* token) {
  XmlWriter w;
  w.declaration().open("s:Envelope").attribute("xmlns:s", ns::kSoap).attribute("xmlns:a", ns::kAddressing);
  if (kind == EnvelopeKind::custom)
    w.attribute("xmlns:tt", ns::kSchema).attribute("xmlns:trt", ns::kMedia).attribute("xmlns:tds", ns::kDevice);
  if (kind == EnvelopeKind::plain) {
    w.element("s:Header");
  } else {
    if (!token) throw std::logic_error("A secured envelope needs a login");
    // Formatted once, because the digest and the Created element must carry the very same text:
    // the camera hashes what it reads there.
    std::string created = formatCreated(token->created);
    // The default namespace set on Security covers the unprefixed elements inside it; Created
    // overrides it with its own.
    w.open("s:Header").open("Security").attribute("xmlns", ns::kWsse).attribute("s:mustUnderstand", "1");
    w.open("UsernameToken").element("Username", token->userName);
    w.open("Password").attribute("Type", ns::kPasswordDigest);
    w.text(passwordDigest(token->nonce, created, token->password)).close();
    w.open("Nonce").attribute("EncodingType", ns::kBase64Binary).text(base64Encode(token->nonce)).close();
    w.open("Created").attribute("xmlns", ns::kWsu).text(created).close();
    // Ends UsernameToken, Security and Header, in that order.
    w.close().close().close();
  }
  w.open("s:Body").attribute("xmlns:xsi", ns::kXsi).attribute("xmlns:xsd", ns::kXsd).fragment(body).close();
  return w.close().finish().str();
}

std::string buildEnvelope(EnvelopeKind kind, std::string_view body, const UsernameToken* token) {
  // An empty fragment still ends the Body's start tag, so the text goes right before its end tag.
  constexpr std::string_view kEnd = "</s:Body></s:Envelope>";
  // The insert position holds only while the other overload ends with exactly these two end tags
  // and prefixes; a change there must be made in kEnd too.
  std::string out = buildEnvelope(kind, XmlFragment(), token);
  out.insert(out.size() - kEnd.size(), body);
  return out;
}

namespace {

// "tt:Name" becomes "Name", so names that differ in their prefix alone share one key.
std::string_view localName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Deeper than any reply a camera sends; a deeper one is refused before it can exhaust the stack.
constexpr int kMaxDepth = 100;

// The map of one element. Linear in the element's size: members are found through an index by name,
// not by the JSON object's own search (which walks its members for every child).
Json toMap(const pugi::xml_node& node, int depth) {
  // The root counts as 1, so 100 levels pass and the 101st throws.
  if (depth > kMaxDepth)
    throw OnvifError("XML Parsing Error: elements nested more than " + std::to_string(kMaxDepth) + " deep");
  Json map = Json::object();
  // The ordered JSON object keeps its members in a vector, and appending to it directly checks for
  // no duplicates. Keys must therefore be added through slot alone.
  auto& members = static_cast<Json::object_t::Container&>(map.get_ref<Json::object_t&>());
  std::unordered_map<std::string, std::size_t> position;
  auto slot = [&](std::string key) -> std::pair<Json*, bool> {
    // The index holds positions, not pointers, since the vector moves its members when it grows. A
    // pointer that slot returned is good only until the next new key.
    auto [it, fresh] = position.try_emplace(std::move(key), members.size());
    if (fresh) members.emplace_back(it->first, Json());
    return {&members[it->second].second, fresh};
  };
  // Two attributes with the same local name leave the value of the last one.
  for (const auto& attr : node.attributes()) {
    std::string_view name = attr.name();
    if (name == "xmlns" || name.starts_with("xmlns:")) continue;
    std::string key = "@";  // appended, not "@" + name: GCC 12 misreads that insert at -O2 as an overflow
    key += localName(name);
    *slot(std::move(key)).first = attr.value();
  }
  std::string text;
  bool hasElements = false;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    } else if (child.type() == pugi::node_element) {
      hasElements = true;
      Json value = toMap(child, depth + 1);
      // The first child under a name is stored as a plain map, the second wraps both in a list,
      // and later ones are appended, so three children of one name end as a list of three in
      // document order. An element's own map is an object, so an array here can only be such a
      // list.
      auto [member, fresh] = slot(std::string(localName(child.name())));
      if (fresh) {
        *member = std::move(value);
      } else if (member->is_array()) {
        member->push_back(std::move(value));
      } else {
        Json list = Json::array();
        list.push_back(std::move(*member));
        list.push_back(std::move(value));
        *member = std::move(list);
      }
    }
  }
  // Text pieces around children are joined: x, a child, then y gives "xy". Blank text beside
  // children is dropped as layout. An element without text gets no "$" at all, which the nullable
  // string reader reports as no value.
  if (!text.empty() && !(hasElements && isBlank(text))) *slot("$").first = std::move(text);
  return map;
}

pugi::xml_document loadXml(std::string_view xml) {
  pugi::xml_document doc;
  // pugixml parses its own copy, so xml need not outlive the document. Input without a root
  // element fails here too.
  auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_cdata);
  if (!result) throw OnvifError(std::string("XML Parsing Error: ") + result.description());
  return doc;
}

}  // namespace

Json xmlToMap(std::string_view xml) {
  auto doc = loadXml(xml);
  auto root = doc.document_element();
  Json out = Json::object();
  out[std::string(localName(root.name()))] = toMap(root, 1);
  return out;
}

SoapReply parseEnvelope(std::string_view xml) {
  auto doc = loadXml(xml);
  auto root = doc.document_element();
  if (!root || localName(root.name()) != "Envelope") throw OnvifError("XML Parsing Error: no Envelope element");
  SoapReply reply;
  reply.envelope = toMap(root, 1);
  reply.body = Json::object();
  auto it = reply.envelope.find("Body");
  // A Body that is missing, or that occurs twice and so is a list, leaves the empty object set
  // above, and then no fault is found.
  if (it != reply.envelope.end() && it->is_object()) reply.body = *it;
  if (auto f = reply.body.find("Fault"); f != reply.body.end()) reply.fault = *f;
  return reply;
}

std::string formatDecimal(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("Not a finite number");
  // In fixed notation the largest doubles take 309 digits and the tiniest well over 300
  // characters, so 400 holds any finite value.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, end);
  // 5 is printed as "5" and becomes "5.0"; 0.25 has its point already.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// The result points into map, so it is valid only while map lives and is unchanged; the same goes
// for required and list.
const Json* OnvifUtil::child(const Json& map, std::string_view key) {
  if (!map.is_object()) throw MapTypeError(fmt::format("type error: \"{}\" read from a list", key));
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

const Json& OnvifUtil::required(const Json& map, std::string_view key) {
  const Json* c = child(map, key);
  if (!c) throw MapTypeError(fmt::format("type error: \"{}\" is missing", key));
  return *c;
}

std::vector<const Json*> OnvifUtil::list(const Json& map, std::string_view key) {
  std::vector<const Json*> out;
  const Json* c = child(map, key);
  if (!c) return out;
  if (c->is_array()) {
    for (const auto& e : *c) out.push_back(&e);
  } else {
    out.push_back(c);
  }
  return out;
}

namespace {
// Checked ahead of child, whose own error would name the "$" key instead of the real trouble.
const Json& single(const Json& node) {
  if (!node.is_object()) throw MapTypeError("type error: one element expected, found a list");
  return node;
}
}  // namespace

std::string OnvifUtil::stringMappedFromXml(const Json& node) {
  const Json* t = child(single(node), "$");
  return t && t->is_string() ? t->get<std::string>() : std::string();
}

// An absent element and one without text both give no value, where the plain reader returns an
// empty string for the latter.
std::optional<std::string> OnvifUtil::nullableStringMappedFromXml(const Json* node) {
  if (!node) return std::nullopt;
  const Json* t = child(single(*node), "$");
  if (!t || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

// Letter case is ignored, so "TRUE" counts; an element without text reads as false.
bool OnvifUtil::boolMappedFromXml(const Json& node) {
  std::string text = stringMappedFromXml(node);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "true";
}

std::optional<bool> OnvifUtil::nullableBoolMappedFromXml(const Json* node) {
  if (!node) return std::nullopt;
  return boolMappedFromXml(*node);
}

long long OnvifUtil::intMappedFromXml(const Json& node) {
  std::string text = stringMappedFromXml(node);
  long long v = 0;
  // The whole text must be used up: "12.5" stops at the point and "12 " at the blank, and both
  // throw. A number beyond the range of long long sets ec and throws as well.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    throw OnvifError(fmt::format("format error: \"{}\" is not a whole number", text));
  return v;
}

// Only absence gives no value; an element that is present but empty throws, unlike with the
// nullable string reader.
std::optional<long long> OnvifUtil::nullableIntMappedFromXml(const Json* node) {
  if (!node) return std::nullopt;
  return intMappedFromXml(*node);
}

double OnvifUtil::doubleMappedFromXml(const Json& node) {
  std::string text = stringMappedFromXml(node);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts "inf" and "nan", so the finite check has to turn them away.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v))
    throw OnvifError(fmt::format("format error: \"{}\" is not a number", text));
  return v;
}

std::optional<double> OnvifUtil::nullableDoubleMappedFromXml(const Json* node) {
  if (!node) return std::nullopt;
  return doubleMappedFromXml(*node);
}

}  // namespace cvm::onvif
