// The readers of a camera's analytics documents: the rule list (with each rule's inner document),
// the engine's classifications and an audio rule's confidence.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "analytics/analytics_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& rule : cvm::analytics::readDetectionRules(body)) (void)cvm::toJson(rule).dump();
  } catch (const std::exception&) {
  }
  try {
    (void)cvm::analytics::readClassificationLabels(body);
  } catch (const std::exception&) {
  }
  try {
    (void)cvm::analytics::readAudioConfidence(body);
  } catch (const std::exception&) {
  }
  return 0;
}
