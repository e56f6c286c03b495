#pragma once
// The XML documents of a camera's analytics interface (analytics.cgi): the object tracking engine's
// description, its rule list, and an audio rule. Documents are read without a DTD (pugixml expands no
// entity beyond the predefined and numeric ones) and refused when nested deeper than 64 elements.
// Every reader throws std::runtime_error with the reason when a document is not what it expects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/camera/camera_result.hpp"
#include "util/json.hpp"

namespace cvm {

struct TripwirePoint {
  double x = 0;
  double y = 0;
};

// One ObjectTrackingRuleV2 of the rule list, flattened.
struct DetectionRule {
  std::optional<std::string> id, name, type;
  OrderedPairs parameters;  // by "name" ("Unknown" without one); a repeated name keeps its place
  std::optional<std::vector<TripwirePoint>> tripwirePoints;  // rules of type "tripwire" only
};

// The browser's rule object: "id", "name", "type", the parameters, "tripwirePoints"; a member named
// again keeps its first place and takes the later value.
Json toJson(const DetectionRule& rule);

namespace analytics {

// The "Label" of every Classification below the first ObjectTrackingEngineV2 element.
std::vector<std::string> readClassificationLabels(std::string_view engineDocument);
// Every ObjectTrackingRuleV2 of a rule list, in document order. Its Data element holds the rule as a
// document of its own.
std::vector<DetectionRule> readDetectionRules(std::string_view ruleList);
// The "confidence" parameter of the rule inside an audio rule document's Data element.
double readAudioConfidence(std::string_view ruleDocument);
// The audio rule document that changes a rule's action and confidence; name and type are escaped.
std::string audioRuleDocument(std::string_view ruleName, std::string_view ruleType, long long action,
                              std::string_view confidence);

}  // namespace analytics
}  // namespace cvm
