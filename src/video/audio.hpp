#pragma once
// The camera's audio input and output (on or off, source, volume) and the switch that carries audio in
// the video stream, at the request's address with the record's login.
#include <optional>
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/runtime.hpp"

namespace cvm {

// What an update asks for; an absent or empty value is not sent.
struct AudioChange {
  std::optional<std::string> audioEnabled;   // the stream-audio switch
  std::optional<std::string> audioStreamKey; // its key, as /api/getAudioData reported it
  std::optional<std::string> enabled, source, volume;
};

class Audio {
 public:
  // Audio.Out.* (and the stream-audio switch) in one update. Nothing to send is "Invalid parameter".
  static Task<Result<OrderedPairs>> getAudioOutput(CameraTarget camera, AudioChange change);
  // Audio.In.* (and the stream-audio switch) in one update. Nothing to send is "Invalid parameter".
  static Task<Result<OrderedPairs>> getAudioInput(CameraTarget camera, AudioChange change);
  // The Audio group and the stream-audio switch, nine keys at most, in the camera's order.
  static Task<Result<OrderedPairs>> getAudioData(CameraTarget camera);

  // "Stream.9.Audio.Enabled" when the camera's Stream group mentions it, else "Stream.1.Audio.Enabled"
  // (a failed read included).
  static Task<std::string> _getAudioStreamKey(const CameraTarget& camera);
};

}  // namespace cvm
