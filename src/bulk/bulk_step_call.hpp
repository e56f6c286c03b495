#pragma once
// The adapters' common shape: read the run's camera with its stored record, await one camera
// operation on it and reduce its typed result to true or false. Any failure (no record, a refused
// value, no answer, anything thrown) is false; nothing is retried. A step that ran out the camera
// request limit marks the run, so that the camera is sent nothing more (BulkRun::noteTimedOut); a
// step over an operation's own shorter limit (FailureKind::slowAnswer) fails alone.
#include <exception>
#include <utility>

#include "bulk/bulk_run.hpp"

namespace cvm::bulk_steps {

// `send` takes the CameraTarget and returns the operation's Task<Result<T>>; `judge` decides on the
// successful value (for operations whose success alone is not enough).
template <class Send, class Judge>
Task<bool> cameraStep(const BulkRun& run, Send send, Judge judge) {
  try {
    CameraTarget camera = co_await run.camera();
    auto call = send(std::move(camera));
    auto result = co_await std::move(call);
    if (result.isError() && result.kind() == FailureKind::timedOut) run.noteTimedOut();
    co_return result.isSuccess() && judge(result.value());
  } catch (const std::exception&) {
    co_return false;
  }
}

template <class Send>
Task<bool> cameraStep(const BulkRun& run, Send send) {
  return cameraStep(run, std::move(send), [](const auto&) { return true; });
}

// Stores a step's answer under its key and writes its report entry into `where` at once.
inline void storeAndReport(BulkRun& run, BulkList key, bool accepted, Json& where, std::string_view reportName,
                           Json value) {
  run.store(key, accepted);
  run.writeEntry(where, key, reportName, std::move(value));
}

}  // namespace cvm::bulk_steps
