/*
 * Appends XML to one string while a stack of names remembers which elements are open. A start tag
 * stays unfinished after it is opened, so that attributes can still join it; the first content
 * ends it, and closing it before that gives the short empty form. Calls out of order throw.
 */
#include "onvif/xml_writer.hpp"

#include <stdexcept>
#include <utility>

namespace cvm::onvif {
namespace {

// The five XML special characters, in text and in attribute values alike; every other byte (UTF-8
// included) is copied.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    // Copies the run of plain bytes before the special one, then its entity. For "a&b" that is "a"
    // and the entity; start becomes 2 and the last append adds "b".
    out.append(text.substr(start, i - start)).append(entity);
    start = i + 1;
  }
  out.append(text.substr(start));
}

}  // namespace

XmlWriter& XmlWriter::declaration() {
  if (!out_.empty()) throw std::logic_error("The XML declaration comes first");
  out_ += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  return *this;
}

void XmlWriter::endStartTag() {
  if (inStartTag_) out_ += '>';
  inStartTag_ = false;
}

XmlWriter& XmlWriter::open(XmlName name) {
  endStartTag();
  out_.append("<").append(name.view());
  // Storing a view is enough, as an XmlName can only refer to a constant of the program.
  open_.push_back(name.view());
  inStartTag_ = true;
  return *this;
}

XmlWriter& XmlWriter::attribute(XmlName name, std::string_view value) {
  if (!inStartTag_) throw std::logic_error("An attribute after the element's content");
  out_.append(" ").append(name.view()).append("=\"");
  appendEscaped(out_, value);
  out_ += '"';
  return *this;
}

XmlWriter& XmlWriter::text(std::string_view text) {
  endStartTag();
  appendEscaped(out_, text);
  return *this;
}

XmlWriter& XmlWriter::fragment(const XmlFragment& fragment) {
  endStartTag();
  out_ += fragment.text_;
  return *this;
}

XmlWriter& XmlWriter::close() {
  if (open_.empty()) throw std::logic_error("No element to close");
  if (inStartTag_) {
    out_ += "/>";
    inStartTag_ = false;
  } else {
    out_.append("</").append(open_.back()).append(">");
  }
  open_.pop_back();
  return *this;
}

XmlFragment XmlWriter::finish() {
  if (!open_.empty()) throw std::logic_error("An element is still open");
  // Leaves the buffer empty, so a declaration may be written again.
  return XmlFragment(std::exchange(out_, {}));
}

}  // namespace cvm::onvif
