#pragma once
// The path and query of a kAPI request, built so that values cannot change its structure: the CGI
// name is a literal of our own source, and every key and value is percent-encoded as it is added
// unless it is such a literal too.
#include <initializer_list>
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

  // A pair of the program's own, written as it stands: a wildcard such as the "*" of "every group"
  // or "every rule" means nothing to the camera once it is encoded.
  KapiQuery& addLiteral(Literal key, Literal value) {
    text_ += first_ ? '?' : '&';
    first_ = false;
    text_ += key.text();
    text_ += '=';
    text_ += value.text();
    return *this;
  }

  // A form pair: encoded as add() does, except that a blank becomes "+"; an empty value leaves the
  // key alone, without "=".
  KapiQuery& addForm(std::string_view key, std::string_view value) {
    text_ += first_ ? '?' : '&';
    first_ = false;
    text_ += formEncoded(key);
    if (!value.empty()) {
      text_ += '=';
      text_ += formEncoded(value);
    }
    return *this;
  }

  // One field of a value that is itself a comma-separated list of fields.
  struct Field {
    Literal name;
    std::string_view value;
  };
  // "<name0>=<v0>,<name1>=<v1>,…" as one pair of the query (the account fields of
  // acctmgmt.cgi: "user=<name>,password=<password>,level=<level>"). Names are literals and values are
  // encoded, so a "," or "=" in a value adds no field.
  KapiQuery& addFields(std::initializer_list<Field> fields) {
    text_ += first_ ? '?' : '&';
    first_ = false;
    bool firstField = true;
    for (const Field& f : fields) {
      if (!firstField) text_ += ',';
      firstField = false;
      text_ += f.name.text();
      text_ += '=';
      text_ += encodeValue(f.value);
    }
    return *this;
  }

  // What follows "/kAPI/" in the camera URL.
  const std::string& text() const { return text_; }

 private:
  // Only a blank becomes "%20" (a "%" itself is "%25"), so the swap cannot touch another character.
  static std::string formEncoded(std::string_view text) {
    std::string out = encodeValue(text);
    std::string plus;
    plus.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out.compare(i, 3, "%20") == 0) {
        plus += '+';
        i += 2;
      } else {
        plus += out[i];
      }
    }
    return plus;
  }

  std::string text_;
  bool first_ = true;
};

}  // namespace cvm::kapi
