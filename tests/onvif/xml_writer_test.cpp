// The XML writer: escaping, empty elements, nested fragments and misuse.
#include <gtest/gtest.h>

#include <functional>

#include "onvif/xml_writer.hpp"

namespace cvm::onvif {
namespace {

// Text only ever becomes XML through a writer; names only from constants.
static_assert(!std::is_constructible_v<XmlFragment, std::string>);
// is_constructible covers direct initialisation, so even an explicit constructor taking a plain
// string would stop this file from compiling.
static_assert(!std::is_constructible_v<XmlFragment, const char*>);
static_assert(!std::is_constructible_v<XmlName, std::string>);

// write receives a fresh writer, and expected is compared with everything that writer produced, so
// stray output fails a case too.
struct Case {
  const char* name;
  std::function<void(XmlWriter&)> write;
  const char* expected;
};

// The text is escaped here, giving <i>a&amp;b</i><j/>. The nested case embeds this result and
// expects a&amp;b again; a second escaping pass would turn it into a&amp;amp;b.
XmlFragment inner() { return XmlWriter().element("i", "a&b").element("j").finish(); }

TEST(XmlWriter, WritesEscapedWellFormedXml) {
  const Case cases[] = {
      {"text", [](XmlWriter& w) { w.element("t", R"(a&b<c>d"e'f)"); }, "<t>a&amp;b&lt;c&gt;d&quot;e&apos;f</t>"},
      {"attribute", [](XmlWriter& w) { w.open("t").attribute("v", R"(&<>"')").close(); },
       R"(<t v="&amp;&lt;&gt;&quot;&apos;"/>)"},
      {"UTF-8 as it is", [](XmlWriter& w) { w.open("t").attribute("n", "Süd").text("Kamera ß 北 \U0001F4F7").close(); },
       "<t n=\"Süd\">Kamera ß 北 \U0001F4F7</t>"},
      {"empty element", [](XmlWriter& w) { w.element("tt:E"); }, "<tt:E/>"},
      {"empty with attributes", [](XmlWriter& w) { w.open("E").attribute("xmlns", "u").close(); }, R"(<E xmlns="u"/>)"},
      {"empty text", [](XmlWriter& w) { w.element("E", ""); }, "<E></E>"},
      {"absent values", [](XmlWriter& w) {
         // An empty optional gives the self-closing <s/>, unlike the empty string in the case
         // above, which keeps separate start and end tags.
         w.element("s", std::optional<std::string>()).element("n", std::optional<long long>());
       }, "<s/><n/>"},
      {"present values", [](XmlWriter& w) {
         // The string inside an optional is still escaped, and false is written out as a value,
         // not treated as absent.
         w.element("s", std::optional<std::string>("<")).element("n", std::optional<long long>(-7));
         w.element("b", std::optional<bool>(false));
       }, "<s>&lt;</s><n>-7</n><b>false</b>"},
      {"nested fragment, escaped once", [](XmlWriter& w) { w.open("o").fragment(inner()).close(); },
       "<o><i>a&amp;b</i><j/></o>"},
      {"children", [](XmlWriter& w) { w.open("a").open("b").close().element("c", "1").close(); }, "<a><b/><c>1</c></a>"},
      {"declaration", [](XmlWriter& w) { w.declaration().element("r"); }, R"(<?xml version="1.0" encoding="UTF-8"?><r/>)"},
  };
  for (const auto& c : cases) {
    XmlWriter w;
    c.write(w);
    EXPECT_EQ(w.finish().str(), c.expected) << c.name;
  }
}

// An attribute is legal only while a start tag is still open: text closes that tag, and a new
// writer has none. close() needs an open element, finish() needs them all closed, and the
// declaration must precede any element.
TEST(XmlWriter, RefusesMisuse) {
  const std::function<void(XmlWriter&)> misuse[] = {
      [](XmlWriter& w) { w.open("a").text("x").attribute("b", "c"); },
      [](XmlWriter& w) { w.attribute("b", "c"); },
      [](XmlWriter& w) { w.close(); },
      [](XmlWriter& w) { w.open("a").finish(); },
      [](XmlWriter& w) { w.element("a").declaration(); },
  };
  for (const auto& m : misuse) {
    // Each entry gets its own writer, so the state one misuse leaves behind cannot cause the next
    // throw.
    XmlWriter w;
    EXPECT_THROW(m(w), std::logic_error);
  }
}

}  // namespace
}  // namespace cvm::onvif
