#pragma once
// The cameras whose records are stored, as the settings key "macAddressKeys" lists them; read by the
// jobs that walk every camera (certificate renewal, the firmware schedules at start-up).
#include <optional>
#include <string>
#include <vector>

namespace cvm {

// The listed texts that are MAC addresses, in their order; an empty list when the key is absent.
// None when the list cannot be read (not JSON, not an array, an element that is not a text): the
// caller then does nothing.
std::optional<std::vector<std::string>> storedCameraMacs();

}  // namespace cvm
