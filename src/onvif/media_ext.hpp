#pragma once
// Media service (1.0) requests that the client does not offer itself: the video encoder configuration
// and its options, with the models they carry.
#include <optional>
#include <string>
#include <vector>

#include "util/runtime.hpp"
#include "onvif/onvif_client.hpp"

namespace cvm::onvif {

enum class H264Profile { baseline, main, extended, high };
std::string h264ProfileValue(H264Profile p);  // "Baseline", "Main", "Extended", "High"
std::string h264ProfileName(H264Profile p);   // "baseline", ...
std::string toString(H264Profile p);          // "H264Profile.main"
// The member whose value text equals text in lower case; main when none does.
H264Profile h264ProfileFromValue(std::string_view text);

struct H264 {
  long long govLength = 0;
  H264Profile h264Profile = H264Profile::main;
  Json toJson() const;  // {"GovLength": {"$": n}, "H264Profile": {"$": member name}}
  std::string toString() const { return toJson().dump(); }
};

struct Resolution {
  long long width = 0, height = 0;
};

struct RateControl {
  long long frameRateLimit = 0, encodingInterval = 0, bitrateLimit = 0;
};

struct MulticastConfiguration {
  std::string addressType = "IPv4";
  std::optional<std::string> ipv4Address, ipv6Address;
  long long port = 0, ttl = 1;
  bool autoStart = false;
};

struct VideoEncoderConfiguration {
  std::string token, name;
  std::optional<long long> useCount;
  std::optional<std::string> encoding;
  std::optional<Resolution> resolution;
  std::optional<double> quality;
  std::optional<RateControl> rateControl;
  std::optional<H264> h264;
  std::optional<MulticastConfiguration> multicast;
  std::optional<std::string> sessionTimeout;

  // The eleven keys, absent values as null, "MPEG4" always null.
  Json toJson() const;
  std::string toString() const { return toJson().dump(); }
  // The browser's "encoder" object. Throws std::invalid_argument on a missing token or name, or a value
  // of the wrong JSON type.
  static VideoEncoderConfiguration fromBody(const Json& body);
  // From the camera's encoder configuration map: resolution, rate control and H264 always present,
  // missing numbers 0, the profile main whatever the camera reports.
  static VideoEncoderConfiguration fromCamera(const Json& map);
  // The SetVideoEncoderConfiguration body.
  std::string buildXml() const;
};

struct IntRange {
  long long min = 0, max = 0;
};

struct ResolutionsAvailable {
  long long width = 0, height = 0;
};

struct CodecOptions {
  std::optional<IntRange> frameRateRange, encodingIntervalRange, govLengthRange;
  std::optional<std::vector<ResolutionsAvailable>> resolutionsAvailable;
  static CodecOptions fromMap(const Json& map);
  Json toJson() const;
};

struct VideoEncoderConfigurationOptions {
  std::optional<IntRange> qualityRange;
  std::optional<CodecOptions> h264, jpeg;
  static VideoEncoderConfigurationOptions fromMap(const Json& map);
  Json toJson() const;
};

// True for an ONVIF reference token: 1 to 64 characters.
bool isReferenceToken(const std::string& token);

struct Media1Extension {
  static std::string setVideoEncoderConfigurationBody(const VideoEncoderConfiguration& config);
  static std::string getVideoEncoderConfigurationOptionsBody(const std::string& token);
  static Task<void> setVideoEncoderConfiguration(const OnvifConnection& c, VideoEncoderConfiguration config);
  static Task<VideoEncoderConfigurationOptions> getVideoEncoderConfigurationOptions(const OnvifConnection& c,
                                                                                   std::string token);
};

}  // namespace cvm::onvif
