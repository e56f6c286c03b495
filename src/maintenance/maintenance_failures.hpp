#pragma once
// Failures that several maintenance operations answer in the same words.
#include <string>

#include "core/camera/camera_result.hpp"

namespace cvm {

// A value the operation cannot read: "Invalid data format: <text>", refused before anything is sent.
inline Failure invalidDataFormat(const std::string& text) {
  return Failure{FailureKind::badInput, "Invalid data format: " + text};
}

}  // namespace cvm
