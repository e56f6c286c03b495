#pragma once
// A writer of XML that is safe by construction: names come only from literals of this program, text
// and attribute values are escaped as they are written, and the only XML taken whole is a fragment
// that a writer made. The output is one line without indentation; an element with nothing inside is
// written <name/>.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cvm::onvif {

// An element or attribute name, prefix included ("tt:Name", "xmlns:tt"). consteval: only a constant of
// the source can become one, and one that is not a plain XML name fails to compile.
class XmlName {
 public:
  consteval XmlName(const char* name) : name_(name) {
    if (!valid(name_)) notAnXmlName();
  }
  constexpr std::string_view view() const { return name_; }

 private:
  static constexpr bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static constexpr bool valid(std::string_view n) {
    if (n.empty() || !letter(n.front()) || n.back() == ':') return false;
    int colons = 0;
    for (char c : n) {
      if (c == ':') ++colons;
      else if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    }
    return colons <= 1;
  }
  static void notAnXmlName() {}  // not constexpr: calling it stops the compilation

  std::string_view name_;
};

// XML that a writer produced. Its text can be read (and converts to std::string for code that holds
// XML as text); no text becomes a fragment.
class XmlFragment {
 public:
  XmlFragment() = default;
  const std::string& str() const& { return text_; }
  std::string str() && { return std::move(text_); }
  bool empty() const { return text_.empty(); }
  operator std::string() const { return text_; }

 private:
  friend class XmlWriter;
  explicit XmlFragment(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

inline std::string_view xmlBoolean(bool value) { return value ? "true" : "false"; }

// Misuse (an attribute after content, a close without an open element, an unfinished element at
// finish()) throws std::logic_error.
class XmlWriter {
 public:
  // <?xml version="1.0" encoding="UTF-8"?>, as the first thing written.
  XmlWriter& declaration();
  XmlWriter& open(XmlName name);
  // Only between open() and the element's first content.
  XmlWriter& attribute(XmlName name, std::string_view value);
  XmlWriter& text(std::string_view text);
  XmlWriter& fragment(const XmlFragment& fragment);
  // Ends the innermost open element: <name/> when neither text, a fragment nor a child was given to
  // it (empty text counts: <name></name>).
  XmlWriter& close();

  XmlWriter& element(XmlName name) { return open(name).close(); }
  XmlWriter& element(XmlName name, std::string_view text) { return open(name).text(text).close(); }
  // <name/> when the value is absent; numbers as std::to_string writes them, booleans true / false.
  template <class T>
  XmlWriter& element(XmlName name, const std::optional<T>& value) {
    if (!value) return element(name);
    if constexpr (std::is_same_v<T, std::string>) return element(name, std::string_view(*value));
    else if constexpr (std::is_same_v<T, bool>) return element(name, xmlBoolean(*value));
    else if constexpr (std::is_same_v<T, long long>) return element(name, std::to_string(*value));
    else static_assert(!sizeof(T), "write the value as text");
  }

  // What was written; the writer starts over empty.
  XmlFragment finish();

 private:
  void endStartTag();

  std::string out_;
  std::vector<std::string_view> open_;
  bool inStartTag_ = false;
};

}  // namespace cvm::onvif
