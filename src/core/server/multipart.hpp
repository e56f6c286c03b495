#pragma once
// multipart/form-data (RFC 7578) reader for request bodies. Free of Beast: controllers include it.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/routes/request.hpp"

namespace cvm {

// The body is not multipart/form-data, or its structure is broken.
struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FormPart {
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // present for a file part
  std::string contentType;              // the part's Content-Type, "" when absent
  Headers headers;
  std::string data;                     // the part's bytes, unchanged
};

// The boundary parameter of a multipart/form-data Content-Type; throws MultipartError otherwise.
std::string multipartBoundary(std::string_view contentType);
// Every part in the order of the body. Throws MultipartError.
std::vector<FormPart> parseMultipart(std::string_view contentType, std::string_view body);
std::vector<FormPart> parseMultipart(const Request& request);
// Parts by field name; a later part with the same name replaces an earlier one. Throws MultipartError.
std::map<std::string, FormPart, std::less<>> getFormData(const Request& request);

}  // namespace cvm
