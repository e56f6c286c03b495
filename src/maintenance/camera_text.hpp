#pragma once
// A camera operation whose reply carries one text: the camera's body, a log, or a result word.
#include <cstddef>
#include <string>

#include "core/camera/camera_result.hpp"
#include "core/routes/reply.hpp"

namespace cvm {

struct CameraText {
  std::string data;
};

// 200 {"status": true, "data": <text>}, or the failure reply.
Reply toReply(const Result<CameraText>& result);
Reply toReply(Result<CameraText>&& result);  // the text moved into the reply (a log may be 256 MiB)
inline std::size_t replyBytes(const CameraText& text) { return text.data.size(); }

}  // namespace cvm
