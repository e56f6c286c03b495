// The key=value readers of camera replies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"

// Hands the same arbitrary bytes to each reader, with and without a key filter or key mapping, and
// drops the results. No call is wrapped in a try block, so an exception that escapes a reader ends
// the run like a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using cvm::CommonUtils;
  (void)CommonUtils::parseXMLData(body);
  (void)CommonUtils::parseXMLData(body, cvm::KeySet{"System.FriendlyName", "Network.IPAddress", ""});
  (void)CommonUtils::parseStrictPairs(body, {});
  (void)CommonUtils::parseStrictPairs(body, [](const std::string& key) { return key + ".x"; });
  for (auto to : {cvm::kapi::ReplyTo::update, cvm::kapi::ReplyTo::read})
    (void)cvm::kapi::everyPair(cvm::FetchResult::success(std::string(body)), to);
  return 0;
}
