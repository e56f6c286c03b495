#pragma once
// The path and query of a kAPI request, built so that values cannot change its structure: the CGI
// name is a literal of our own source, and every key and value is percent-encoded as it is added.
#include <string>
#include <string_view>

#include "core/camera/camera_url.hpp"

namespace cvm::kapi {

// Text that must be a literal of the program's own source (checked when compiling).
class Literal {
 public:
  consteval Literal(const char* text) : text_(text) {}  // NOLINT: literals convert implicitly
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class KapiQuery {
 public:
  // "<cgi>" with an empty query; add() appends "?k=v", then "&k=v". The literal may carry a fixed
  // query of our own ("ptzfi.cgi?action=Lens&Status"); add() then appends "&k=v".
  explicit KapiQuery(Literal cgi) : text_(cgi.text()), first_(cgi.text().find('?') == std::string_view::npos) {}

  // "element.cgi?action=read&group=<group>"
  static KapiQuery read(std::string_view group) { return KapiQuery("element.cgi").add("action", "read").add("group", group); }
  // "element.cgi?action=update", followed by the caller's pairs
  static KapiQuery update() { return KapiQuery("element.cgi").add("action", "update"); }

  // Key and value are both encoded: a key from a template or a request adds no structure either.
  KapiQuery& add(std::string_view key, std::string_view value) {
    text_ += first_ ? '?' : '&';
    first_ = false;
    text_ += encodeValue(key);
    text_ += '=';
    text_ += encodeValue(value);
    return *this;
  }

  // What follows "/kAPI/" in the camera URL.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace cvm::kapi
