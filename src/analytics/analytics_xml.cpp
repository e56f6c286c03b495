/*
 * Turns a camera's analytics XML into labels, rules and a confidence, and builds the audio rule
 * document and the browser's JSON. The readers parse with load, which also checks the depth, and
 * then search with walk. Rules are XML inside XML: the text of a Data element is parsed again with
 * load, so the inner document meets the same limit. Results are copied into strings and numbers,
 * because pugixml nodes are only handles into a document that ends with its reader.
 */
#include "analytics/analytics_xml.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <stdexcept>

#include "analytics/analytics_common.hpp"

namespace cvm {
namespace analytics {
namespace {

// Measured in walk's depth, where text nodes count too: an element at depth 64 that holds text is
// refused, as its text lies at 65.
constexpr int kMaxDepth = 64;

// Visits the nodes below `root` in document order with their depth (1 for its children), without
// recursion; stops when f returns false.
template <class F>
void walk(pugi::xml_node root, F&& f) {
  pugi::xml_node n = root.first_child();
  int depth = 1;
  while (n) {
    if (!f(n, depth)) return;
    if (n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    // Climbs until a node has a next sibling. Testing for root first keeps the walk from leaving
    // the subtree through root's own siblings. For a document <a><b/><c/></a>, the visits are a at
    // 1, b and c at 2, then the climb from c reaches root and ends.
    while (n != root && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n == root) return;
    n = n.next_sibling();
  }
}

// White space between elements is kept: it is part of a parameter's text.
void load(pugi::xml_document& doc, std::string_view text) {
  // pugixml parses a copy of the buffer, so the caller may pass a temporary string. The encoding
  // is fixed to UTF-8 and not guessed from the bytes.
  const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) throw std::runtime_error(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
  bool tooDeep = false;
  // The assignment inside the return both records the finding and stops the walk at the first node
  // that is too deep.
  walk(doc, [&](pugi::xml_node, int depth) { return !(tooDeep = depth > kMaxDepth); });
  if (tooDeep) throw std::runtime_error("elements nested more than " + std::to_string(kMaxDepth) + " deep");
}

// The first element named `name` below `root`, at any depth.
pugi::xml_node firstElement(pugi::xml_node root, std::string_view name) {
  // Stays a null node when nothing matches, so callers must test the result before they use it.
  pugi::xml_node found;
  walk(root, [&](pugi::xml_node n, int) {
    if (n.type() == pugi::node_element && name == n.name()) found = n;
    return !found;
  });
  return found;
}

// All text and CDATA below the node, joined.
std::string textContent(pugi::xml_node node) {
  // Text inside child elements is included: <p>1<b>2</b>3</p> gives "123". CDATA must count, since
  // a rule may be wrapped in it.
  std::string out;
  walk(node, [&](pugi::xml_node n, int) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    return true;
  });
  return out;
}

// Keeps a missing attribute apart from an empty one; toJson shows the first as null and the second
// as "".
std::optional<std::string> attribute(pugi::xml_node node, const char* name) {
  if (auto a = node.attribute(name)) return std::string(a.value());
  return std::nullopt;
}

double coordinate(pugi::xml_attribute a) {
  auto value = readDecimal(a.value());
  if (!value) throw std::runtime_error(std::string("point ") + a.name() + " \"" + a.value() + "\" is not a number");
  return *value;
}

// Without a canvas parameter the list is empty, but a canvas without a line is an error. A point
// that lacks x or y is skipped, while one whose coordinate is not a number fails the whole rule.
std::vector<TripwirePoint> tripwire(pugi::xml_node rule) {
  std::vector<TripwirePoint> points;
  const pugi::xml_node canvas = rule.find_child_by_attribute("parameter", "name", "canvas");
  if (!canvas) return points;
  const pugi::xml_node line = canvas.child("line");
  if (!line) throw std::runtime_error("tripwire canvas without a line element");
  for (pugi::xml_node point : line.children("point")) {
    const auto x = point.attribute("x"), y = point.attribute("y");
    if (x && y) points.push_back({coordinate(x), coordinate(y)});
  }
  return points;
}

DetectionRule readRule(pugi::xml_node trackingRule) {
  const pugi::xml_node data = trackingRule.child("Data");
  if (!data) throw std::runtime_error("ObjectTrackingRuleV2 without a Data element");
  pugi::xml_document inner;
  load(inner, textContent(data));
  const pugi::xml_node rule = inner.child("rule");
  if (!rule) throw std::runtime_error("rule data without a rule element");
  DetectionRule out;
  // The id belongs to the outer element, whereas name and type are read from the rule inside Data.
  out.id = attribute(trackingRule, "id");
  out.name = attribute(rule, "name");
  out.type = attribute(rule, "type");
  for (pugi::xml_node parameter : rule.children("parameter")) {
    std::string key = attribute(parameter, "name").value_or("Unknown");
    std::string value = textContent(parameter);
    // A linear search keeps the camera's order. Parameters a=1, b=2, a=3 become a=3, b=2.
    auto same = std::find_if(out.parameters.begin(), out.parameters.end(), [&](const auto& p) { return p.first == key; });
    if (same != out.parameters.end()) same->second = std::move(value);
    else out.parameters.emplace_back(std::move(key), std::move(value));
  }
  // A missing type compares unequal, so such a rule gets no points. The canvas parameter also
  // stays in the parameters as plain text.
  if (out.type == "tripwire") out.tripwirePoints = tripwire(rule);
  return out;
}

// One pass over the input, so an ampersand written here is not escaped again: "R&D" becomes
// "R&amp;D". Escaping '>' also means that "]]>" in a value cannot end the CDATA section of
// audioRuleDocument.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> readClassificationLabels(std::string_view engineDocument) {
  pugi::xml_document doc;
  load(doc, engineDocument);
  const pugi::xml_node engine = firstElement(doc, "ObjectTrackingEngineV2");
  if (!engine) throw std::runtime_error("no ObjectTrackingEngineV2 element");
  std::vector<std::string> labels;
  // A Classification without a Label still adds an entry, an empty string, because a null pugixml
  // attribute has an empty value.
  walk(engine, [&](pugi::xml_node n, int) {
    if (n.type() == pugi::node_element && std::string_view(n.name()) == "Classification")
      labels.emplace_back(n.attribute("Label").value());
    return true;
  });
  return labels;
}

std::vector<DetectionRule> readDetectionRules(std::string_view ruleList) {
  pugi::xml_document doc;
  load(doc, ruleList);
  std::vector<DetectionRule> rules;
  walk(doc, [&](pugi::xml_node n, int) {
    // readRule throws on a malformed rule, and that fails the whole list. A document without rules
    // gives an empty list.
    if (n.type() == pugi::node_element && std::string_view(n.name()) == "ObjectTrackingRuleV2") rules.push_back(readRule(n));
    return true;
  });
  return rules;
}

double readAudioConfidence(std::string_view ruleDocument) {
  pugi::xml_document doc;
  load(doc, ruleDocument);
  const pugi::xml_node data = firstElement(doc, "Data");
  if (!data) throw std::runtime_error("no Data element");
  pugi::xml_document inner;
  load(inner, textContent(data));
  const pugi::xml_node rule = firstElement(inner, "rule");
  if (!rule) throw std::runtime_error("no rule element");
  const pugi::xml_node parameter = rule.find_child_by_attribute("parameter", "name", "confidence");
  if (!parameter) throw std::runtime_error("no confidence parameter");
  const std::string text = textContent(parameter);
  auto value = readDecimal(text);
  if (!value) throw std::runtime_error("the confidence \"" + text + "\" is not a number");
  return *value;
}

// The rule sits in CDATA, so a parser of the outer document sees it as text and the escapes are
// resolved only when the inner document is parsed. That is the nesting readAudioConfidence undoes.
std::string audioRuleDocument(std::string_view ruleName, std::string_view ruleType, long long action,
                              std::string_view confidence) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AudioDetectionRuleV1>\n  <Data><![CDATA[\n";
  out += "    <rule name=\"" + escaped(ruleName) + "\" type=\"" + escaped(ruleType) + "\">\n";
  out += "    <parameter name=\"action\">" + std::to_string(action) + "</parameter>\n";
  out += "      <parameter name=\"confidence\">" + escaped(confidence) + "</parameter>\n";
  out += "    </rule>\n  ]]></Data>\n</AudioDetectionRuleV1>";
  return out;
}

}  // namespace analytics

Json toJson(const DetectionRule& rule) {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["id"] = text(rule.id);
  out["name"] = text(rule.name);
  out["type"] = text(rule.type);
  // Written after id, name and type and before the points, so a parameter called "type" replaces
  // the rule's type, and the points replace a parameter called "tripwirePoints".
  for (const auto& [key, value] : rule.parameters) out[key] = value;
  // An empty list still gives an empty array; the member is left out only when the rule has no
  // list at all.
  if (rule.tripwirePoints) {
    Json points = Json::array();
    for (const auto& p : *rule.tripwirePoints) points.push_back(Json{{"x", p.x}, {"y", p.y}});
    out["tripwirePoints"] = std::move(points);
  }
  return out;
}

}  // namespace cvm
