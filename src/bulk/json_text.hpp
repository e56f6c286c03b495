#pragma once
// JSON text for values that must come back byte for byte: templates and the replies that carry them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/routes/json_body.hpp"
#include "core/routes/reply.hpp"
#include "util/text_codec.hpp"

namespace cvm {

// Compact JSON text (no blanks or line breaks), object members in their order. A real number is
// written in the shortest form that reads back to the same number, always with a decimal point or an
// exponent: 50.0, 0.5, 1e+21, 1.5e-7. Meant for values that our writers build (its depth is theirs).
std::string writeJsonText(const Json& value);

// Member names of maps by number and the routes' index parameter are read as decimal integers.
using text::parseDecimal;

// The real number text of writeJsonText.
std::string realText(double value);

}  // namespace cvm
