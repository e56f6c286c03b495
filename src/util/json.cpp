/*
 * Writes compact JSON with invalid UTF-8 replaced, either as a new string or through one
 * serializer kept for many values.
 */
#include "util/json.hpp"

namespace cvm {

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct JsonAppender::Writer {
  explicit Writer(std::string& out)
      : serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::replace) {}
  nlohmann::detail::serializer<Json> serializer;
};

JsonAppender::JsonAppender(std::string& out) : writer_(std::make_unique<Writer>(out)) {}

// Defaulted here because unique_ptr can delete Writer only where its definition is known.
JsonAppender::~JsonAppender() = default;

// As dump(-1, ...) writes: compact, UTF-8 kept.
void JsonAppender::append(const Json& value) { writer_->serializer.dump(value, false, false, 0); }

}  // namespace cvm
