#pragma once
#include <optional>
#include <string>

#include "bulk/model/template_values.hpp"

namespace cvm {

// One video stream.
struct BulkVideoStream {
  std::optional<std::string> stream_number;  // a stream without it is skipped when applied
  std::optional<std::string> codec;
  std::optional<std::string> resolution;
  std::optional<std::string> frame_rate;
  std::optional<std::string> quality;       // with rate control "VBR"
  std::optional<std::string> rate_control;  // "VBR", "CVBR" or "CBR"
  std::optional<double> max_bit_rate;       // with "CVBR"
  std::optional<double> bitRate;            // with "CBR"
  std::optional<double> max_gop;
  std::optional<double> gop_length;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("stream_number", r.stream_number);
    v.optional("codec", r.codec);
    v.optional("resolution", r.resolution);
    v.optional("frame_rate", r.frame_rate);
    v.optional("quality", r.quality);
    v.optional("rate_control", r.rate_control);
    v.optional("max_bit_rate", r.max_bit_rate);
    v.optional("bitRate", r.bitRate);
    v.optional("max_gop", r.max_gop);
    v.optional("gop_length", r.gop_length);
  }
  static BulkVideoStream fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkVideoStream&) const = default;
};

}  // namespace cvm
