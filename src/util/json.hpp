#pragma once
// The JSON type of the program: member order is kept, as every reply and stored record fixes it.
#include <nlohmann/json.hpp>
#include <string>

namespace cvm {

using Json = nlohmann::ordered_json;

// Text of JSON as replies write it: UTF-8 kept, invalid UTF-8 replaced rather than thrown.
std::string dumpJson(const Json& value);

}  // namespace cvm
