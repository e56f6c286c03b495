/*
 * Holds the steps that the analytics operations share around a camera request. The input checks
 * can run before anything is sent, the three GET helpers differ only in how the URL is built, and
 * mappedPairs turns the reply into renamed pairs, with engineThreeKeys supplying one such
 * renaming. No state is shared between calls.
 */
#include "analytics/analytics_common.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/common_utils.hpp"
#include "util/text_codec.hpp"

namespace cvm::analytics {

bool isAlarmImageSource(std::string_view text) {
  return text.empty() || (text.size() == 1 && text[0] >= '1' && text[0] <= '4');
}

std::optional<double> readDecimal(std::string_view text) {
  text = text::trim(text);
  // std::from_chars accepts no leading plus sign, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double out = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, out);
  // The whole text must be used up: "2.5" is read, "2.5x" is refused. The finite check is needed
  // because from_chars also accepts "inf" and "nan".
  if (text.empty() || ec != std::errc() || at != end || !std::isfinite(out)) return std::nullopt;
  return out;
}

Failure invalidParameter() { return Failure{FailureKind::badInput, "Invalid parameter"}; }

Task<FetchResult> getAtRequestAddress(const CameraTarget& camera, const kapi::KapiQuery& query) {
  return kapi::fetchGet(camera.login(), kapi::urlB1(camera.record(), camera.ip(), query));
}

Task<FetchResult> getAtStoredAddress(const CameraTarget& camera, const kapi::KapiQuery& query) {
  return kapi::fetchGet(camera.login(), kapi::urlB2(camera.record(), query));
}

Task<FetchResult> getShared(const CameraTarget& camera, const kapi::KapiQuery& query) {
  return kapi::fetchGet(camera.login(), kapi::urlB3(camera.record(), camera.ip(), query));
}

Result<OrderedPairs> mappedPairs(FetchResult result, kapi::ReplyTo to,
                                 const std::function<std::string(const std::string&)>& mapKey) {
  auto pairs = kapi::strictPairs(std::move(result), to, std::nullopt, mapKey);
  if (pairs.isError()) return pairs;
  OrderedPairs kept = std::move(pairs).value();
  // An empty key is the mapper's sign to drop the pair.
  std::erase_if(kept, [](const auto& p) { return p.first.empty(); });
  return kept;
}

std::function<std::string(const std::string&)> engineThreeKeys(std::vector<std::string> engines,
                                                               std::vector<std::string> settings) {
  // The lists are moved into the closure, so it stays valid after this call. The setting is all
  // that follows the engine's dot: "6.Enabled.X" does not match "Enabled".
  return [engines = std::move(engines), settings = std::move(settings)](const std::string& key) -> std::string {
    constexpr std::string_view kPrefix = "Analytics.Engine.";
    std::string_view rest(key);
    if (!rest.starts_with(kPrefix)) return {};
    rest.remove_prefix(kPrefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view engine = rest.substr(0, dot), setting = rest.substr(dot + 1);
    if (std::find(engines.begin(), engines.end(), engine) == engines.end()) return {};
    if (std::find(settings.begin(), settings.end(), setting) == settings.end()) return {};
    return std::string(kPrefix) + "3." + std::string(setting);
  };
}

}  // namespace cvm::analytics
