// SOAP replies: the XML reader, the reply map and the value readers the models use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif/soap.hpp"

namespace {

using cvm::Json;
using cvm::onvif::OnvifUtil;

// Reads every member as the models would, whatever its type.
void readAll(const Json& node, int depth) {
  if (depth > 200) return;
  if (node.is_array()) {
    for (const auto& e : node) readAll(e, depth + 1);
    return;
  }
  if (!node.is_object()) return;
  try {
    (void)OnvifUtil::stringMappedFromXml(node);
    (void)OnvifUtil::boolMappedFromXml(node);
    (void)OnvifUtil::nullableIntMappedFromXml(&node);
  } catch (const cvm::onvif::OnvifError&) {
  }
  try {
    (void)OnvifUtil::nullableDoubleMappedFromXml(&node);
  } catch (const cvm::onvif::OnvifError&) {
  }
  for (const auto& [key, value] : node.items()) {
    (void)OnvifUtil::list(node, key);
    readAll(value, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  try {
    auto reply = cvm::onvif::parseEnvelope(xml);
    readAll(reply.body, 0);
    if (reply.fault) readAll(*reply.fault, 0);
  } catch (const cvm::onvif::OnvifError&) {
  }
  try {
    readAll(cvm::onvif::xmlToMap(xml), 0);
  } catch (const cvm::onvif::OnvifError&) {
  }
  return 0;
}
