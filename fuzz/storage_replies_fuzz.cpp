// The camera's replies about its memory card and record streams: the card's status pairs, a card
// command's answer and the stream list of a record source.
#include <cstddef>
#include <cstdint>
#include <string>

#include "events/edge_recording.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = cvm::FetchResult::success(std::string(reinterpret_cast<const char*>(data), size));
  if (auto status = cvm::events::cardStatus(reply); status.isSuccess())
    for (const auto& [key, value] : status.value())
      if (key.find(',') != std::string::npos || value.find(',') != std::string::npos) __builtin_trap();
  (void)cvm::events::cardCommand(reply);
  (void)cvm::events::streamList(reply);
  return 0;
}
