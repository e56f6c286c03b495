/*
 * Builds the two Probe documents, makes their message ids and turns reply bytes into ProbeMatch
 * values. Both readers go through parse, which applies the size and depth limits before the
 * readers search the tree; the node helpers then find elements, textOf and splitAt take out their
 * text, and the scope functions pick the name and hardware. The multicast reader expects an
 * envelope's structure, while the unicast reader takes matches from anywhere and prefers the
 * expected namespaces. Node handles and namespace views point into the parsed document and must
 * not outlive it; the results hold their own strings.
 */
#include "discovery/ws_discovery.hpp"
#include "util/digest.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <cstdint>
#include <pugixml.hpp>
#include <random>
#include <stdexcept>

namespace cvm::wsd {
namespace {

constexpr std::string_view kDiscoveryNs = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr std::string_view kAddressingNs = "http://schemas.xmlsoap.org/ws/2004/08/addressing";

std::string_view localName(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view prefixOf(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : qualified.substr(0, colon);
}

// The namespace URI that the element's prefix is bound to, looking up through its ancestors.
std::string_view namespaceOf(pugi::xml_node node) {
  const std::string_view prefix = prefixOf(node.name());
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // The walk starts at the element itself, so the nearest declaration wins, as XML scoping
  // requires. A prefix that nothing declares gives an empty view, which equals neither URI above.
  for (pugi::xml_node n = node; n; n = n.parent())
    if (auto a = n.attribute(attr.c_str())) return a.value();
  return {};
}

// Elements below `root` in document order, without recursion.
template <class Visit>
void eachDescendant(pugi::xml_node root, Visit visit) {
  pugi::xml_node n = root.first_child();
  // Climbing by parent links keeps deep nesting off the call stack. A null root has no first child
  // and ends the walk at once; a visitor that returns false ends all of it, not just one branch.
  while (n && n != root) {
    if (n.type() == pugi::node_element && !visit(n)) return;
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n == root) break;
    n = n.next_sibling();
  }
}

pugi::xml_node firstDescendant(pugi::xml_node root, std::string_view local, std::string_view ns = {}) {
  pugi::xml_node found;
  eachDescendant(root, [&](pugi::xml_node n) {
    if (localName(n.name()) == local && (ns.empty() || namespaceOf(n) == ns)) {
      found = n;
      return false;
    }
    return true;
  });
  return found;
}

// A match nested inside another match is listed too, because the walk goes on into the children of
// an accepted element. An empty ns accepts any namespace.
std::vector<pugi::xml_node> allDescendants(pugi::xml_node root, std::string_view local, std::string_view ns = {}) {
  std::vector<pugi::xml_node> out;
  eachDescendant(root, [&](pugi::xml_node n) {
    if (localName(n.name()) == local && (ns.empty() || namespaceOf(n) == ns)) out.push_back(n);
    return true;
  });
  return out;
}

// The whole text content of an element.
std::string textOf(pugi::xml_node node) {
  std::string out;
  if (!node) return out;
  pugi::xml_node n = node.first_child();
  while (n && n != node) {
    // Text and CDATA at any depth are joined in document order: text a, a child holding b, then
    // text c give abc. A null node gives an empty string, so a failed lookup can be passed
    // straight in.
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != node && !n.next_sibling()) n = n.parent();
    if (n == node) break;
    n = n.next_sibling();
  }
  return out;
}

// The document element is at level 0, its child at 1 and text inside that child at 2, since text
// nodes count as well. With kMaxDepth at 64, a node at level 64 passes and one at 65 makes parse
// refuse the reply.
int depthOf(const pugi::xml_document& doc) {
  int depth = 0, deepest = 0;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.first_child()) {
      n = n.first_child();
      deepest = std::max(deepest, ++depth);
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n == doc) return deepest;
    }
    if (n) n = n.next_sibling();
  }
  return deepest;
}

std::optional<pugi::xml_document> parse(std::string_view text) {
  if (text.size() > kMaxReplyBytes) return std::nullopt;
  std::optional<pugi::xml_document> doc(std::in_place);
  // No entity expansion beyond the five predefined ones: pugixml never loads a DTD.
  auto ok = doc->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  // The depth is measured only on a tree that parsed. Input without any element is refused as
  // well, so the multicast reader can use the document element unchecked.
  if (!ok || depthOf(*doc) > kMaxDepth || !doc->document_element()) return std::nullopt;
  return doc;
}

// Runs of separators, and separators at either end, give no empty pieces: "/name//x" split at "/"
// gives "name" and "x". Empty text gives an empty list.
std::vector<std::string> splitAt(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto start = text.find_first_not_of(separators, at);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(separators, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a broken escape stays as written.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%2" the sign is at 1 and i + 2 equals the size 3,
    // so it is copied unchanged. "%20" gives 2 * 16 + 0 = 32, a space.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string trimmed(std::string_view t) {
  auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1));
}

}  // namespace

// The uuid is inserted without XML escaping, so it must not hold characters such as "&" that would
// break the document.
std::string multicastProbe(std::string_view uuid) {
  std::string d;
  d += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  d += "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
       "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
       "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">\n";
  d += "  <s:Header>\n";
  d += "    <a:MessageID>uuid:" + std::string(uuid) + "</a:MessageID>\n";
  d += "    <a:To s:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>\n";
  d += "    <a:ReplyTo>\n";
  d += "      <a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address>\n";
  d += "    </a:ReplyTo>\n";
  d += "    <a:Action s:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>\n";
  d += "  </s:Header>\n";
  d += "  <s:Body>\n";
  d += "    <d:Probe>\n";
  // The prefixes dn and tds occur only inside the text of Types. They still need declarations in
  // scope, because a receiver resolves the type names through them.
  d += "      <d:Types xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
       "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">dn:NetworkVideoTransmitter tds:Device</d:Types>\n";
  d += "    </d:Probe>\n";
  d += "  </s:Body>\n";
  d += "</s:Envelope>";
  return d;
}

std::string unicastProbe(std::string_view id) {
  std::string d;
  d += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  d += "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"\n";
  d += "            xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n";
  d += "            xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n";
  d += "            xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n";
  d += "  <e:Header>\n";
  d += "    <w:MessageID>uuid:" + std::string(id) + "</w:MessageID>\n";
  d += "    <w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>\n";
  d += "    <w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>\n";
  d += "  </e:Header>\n";
  d += "  <e:Body>\n";
  d += "    <d:Probe>\n";
  d += "      <d:Types>dn:NetworkVideoTransmitter</d:Types>\n";
  d += "    </d:Probe>\n";
  d += "  </e:Body>\n";
  d += "</e:Envelope>";
  return d;
}

std::string randomUuid() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random bytes");
  // The masks set the UUID version and variant bits: 0xFF becomes 0x4F in byte 6 and 0xBF in byte
  // 8. The other 122 bits stay random.
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
  const std::string h = toHex(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string randomHexId() {
  // Each thread seeds its own generator on its first call, so concurrent calls need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> byte(0, 255);
  std::uint8_t b[16];
  for (auto& x : b) x = std::uint8_t(byte(gen));
  return toHex(b, 16);
}

std::optional<std::string> scopeByPathSegment(const std::vector<std::string>& scopes, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& scope : scopes) {
    std::string_view path = scope;
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
      // The path begins at the first slash after the authority, so a host name is not taken for
      // the key. With no such slash the path is empty and the scope is passed over.
      auto slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    } else if (auto colon = path.find(':'); colon != std::string_view::npos) {
      path = path.substr(colon + 1);  // "onvif:/name/x" style URNs keep their path after the scheme
    }
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    auto segments = splitAt(path, "/");
    if (segments.empty() || segments[0] != key) continue;
    std::string value;
    for (std::size_t i = 1; i < segments.size(); ++i) {
      if (i > 1) value += '/';
      // Decoding comes after the split, so "%2F" inside a segment becomes a slash in the value
      // without starting a new segment.
      value += percentDecoded(segments[i]);
    }
    // The loop goes on, so a later scope replaces this value, even with an empty string when
    // nothing follows its key.
    found = value;
  }
  return found;
}

std::optional<std::string> scopeByMarker(const std::vector<std::string>& scopes, std::string_view key) {
  const std::string markers[] = {"/" + std::string(key) + "/", std::string(key) + "=", std::string(key) + ":"};
  for (const auto& scope : scopes) {
    if (scope.find(key) == std::string::npos) continue;
    // Scope order comes before marker order: an earlier scope wins whichever marker it uses. A
    // marker with nothing after it, such as a bare "name=", does not count and the search goes on.
    // The value runs to the end of the scope, further slashes included.
    for (const auto& m : markers) {
      auto at = scope.find(m);
      if (at == std::string::npos) continue;
      auto rest = std::string_view(scope).substr(at + m.size());
      if (!rest.empty()) return percentDecoded(rest);
    }
  }
  return std::nullopt;
}

std::optional<std::string> macFromEndpoint(std::string_view endpoint, bool upperCase) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i + 12 <= endpoint.size(); ++i) {
    if (i > 0 && word(endpoint[i - 1])) continue;
    bool ok = true;
    for (std::size_t j = 0; j < 12 && ok; ++j) ok = hexValue(endpoint[i + j]) >= 0;
    // Thirteen hex digits in a row give nothing: at the first position a word character follows
    // the twelfth digit, and at the second one comes before. A hyphen is a boundary, so the last
    // group of a hyphenated UUID qualifies.
    if (!ok || (i + 12 < endpoint.size() && word(endpoint[i + 12]))) continue;
    std::string mac;
    for (std::size_t j = 0; j < 12; ++j) {
      if (j && j % 2 == 0) mac += ':';
      char c = endpoint[i + j];
      mac += char(upperCase ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    }
    return mac;
  }
  return std::nullopt;
}

std::optional<std::string> uriHost(std::string_view uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  for (char c : uri.substr(0, scheme))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  auto authority = uri.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information is removed before the port because it may hold a colon itself: "u:p@cam:554"
  // becomes "cam:554", then "cam". Cutting at the colon first would give "u".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // An IPv6 host is returned without its brackets: in "[::1]:80" close is 4, so three characters
    // from index 1 give "::1".
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::optional<std::vector<ProbeMatch>> readMulticastReply(std::string_view datagram) {
  auto doc = parse(datagram);
  if (!doc) return std::nullopt;
  pugi::xml_node envelope = doc->document_element();
  if (localName(envelope.name()) != "Envelope") return std::nullopt;
  pugi::xml_node body;
  for (auto c : envelope.children())
    if (c.type() == pugi::node_element && localName(c.name()) == "Body") body = c;
  if (!body) return std::nullopt;
  std::vector<ProbeMatch> out;
  pugi::xml_node matches = firstDescendant(body, "ProbeMatches");
  // An envelope whose Body has no ProbeMatches gives an empty list, which callers can tell apart
  // from the nullopt of a refused reply.
  if (!matches) return out;
  for (auto m : matches.children()) {
    if (m.type() != pugi::node_element || localName(m.name()) != "ProbeMatch") continue;
    ProbeMatch pm;
    pugi::xml_node epr = firstDescendant(m, "EndpointReference");
    pm.endpointAddress = trimmed(textOf(firstDescendant(epr ? epr : m, "Address")));
    pm.transportAddresses = splitAt(textOf(firstDescendant(m, "XAddrs")), " \t\r\n,");
    pm.scopes = splitAt(textOf(firstDescendant(m, "Scopes")), " \t\r\n,");
    pm.deviceName = scopeByPathSegment(pm.scopes, "name");
    pm.hardware = scopeByPathSegment(pm.scopes, "hardware");
    out.push_back(std::move(pm));
  }
  return out;
}

std::optional<std::vector<ProbeMatch>> readUnicastReply(std::string_view datagram) {
  auto doc = parse(datagram);
  if (!doc) return std::nullopt;
  auto root = doc->root();
  auto elements = allDescendants(root, "ProbeMatch", kDiscoveryNs);
  // The fallback is all or nothing: a single match in the expected namespace is enough to leave
  // out those in other namespaces.
  if (elements.empty()) elements = allDescendants(root, "ProbeMatch");
  std::vector<ProbeMatch> out;
  for (auto e : elements) {
    ProbeMatch pm;
    std::optional<std::string> address;
    for (auto epr : allDescendants(e, "EndpointReference", kAddressingNs)) {
      if (auto a = firstDescendant(epr, "Address", kAddressingNs)) {
        address = textOf(a);
        break;
      }
    }
    // An Address found in the addressing namespace counts even when it is empty; this wider search
    // runs only when there was none.
    if (!address)
      if (auto a = firstDescendant(e, "Address")) address = textOf(a);
    pm.endpointAddress = address.value_or("");
    auto xaddrs = firstDescendant(e, "XAddrs", kDiscoveryNs);
    if (!xaddrs) xaddrs = firstDescendant(e, "XAddrs");
    // Unlike in the multicast reader, a comma does not separate items here. A missing element
    // gives an empty list.
    pm.transportAddresses = splitAt(textOf(xaddrs), " \t\r\n\f\v");
    auto scopes = firstDescendant(e, "Scopes", kDiscoveryNs);
    if (!scopes) scopes = firstDescendant(e, "Scopes");
    pm.scopes = splitAt(textOf(scopes), " \t\r\n\f\v");
    pm.deviceName = scopeByMarker(pm.scopes, "name");
    pm.hardware = scopeByMarker(pm.scopes, "hardware");
    out.push_back(std::move(pm));
  }
  return out;
}

}  // namespace cvm::wsd
