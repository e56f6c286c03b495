// Joining the PDF documents that the report renders apart: read back by poppler's tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/process.hpp"
#include "projects/pdf_join.hpp"
#include "projects/pdf_writer.hpp"
#include "projects/poppler.hpp"
#include "support/temp_home.hpp"

namespace cvm::test {
namespace {

// A document of one page for each text; `anchors[i]`, when not empty, names a destination at the
// text of page i.
std::string pagesOf(const std::vector<std::string>& texts, const std::vector<std::string>& anchors = {}) {
  PdfWriter pdf;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    pdf.newPage();
    pdf.space(40.0 * double(i));  // every destination at a height of its own
    pdf.text(texts[i], 14, false, 0, 0, i < anchors.size() ? anchors[i] : std::string());
  }
  return pdf.finish();
}

// A page of links by text to the named destinations, which this document does not have.
std::string linksTo(const std::vector<std::pair<std::string, std::string>>& labelsAndTargets) {
  PdfWriter pdf;
  pdf.text("Index", 14, true);
  PdfTable table;
  table.ratios = {1};
  table.header = {"Go to"};
  for (const auto& [label, target] : labelsAndTargets) table.rows.push_back({{label, target}});
  pdf.table(table);
  return pdf.finish();
}

class PdfJoinTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.path() / "joined.pdf"; }

  // The document as qpdf rewrites it with these options, a damaged cross-reference table rebuilt.
  std::string rewritten(const std::string& pdf, std::vector<std::string> options) const {
    return qpdfRewritten(home.path(), pdf, std::move(options));
  }
  std::string withKeys(const std::string& pdf, const std::string& keys) const { return withCatalogKeys(home.path(), pdf, keys); }

  TempHome home;
};

TEST_F(PdfJoinTest, PagesInOrderDestinationsMergedLinksResolved) {
  const std::string joined = joinPdfDocuments({
      linksTo({{"to beta", "beta"}, {"to gamma", "gamma"}, {"to alpha", "alpha"}}),
      pagesOf({"Beta one", "Beta two"}, {"beta"}),
      pagesOf({"Gamma one", "Gamma two", "Gamma three"}, {"", "gamma", "alpha"}),
  });

  const std::vector<std::string> pages = pdfPages(file(), joined);
  const char* expected[] = {"Index", "Beta one", "Beta two", "Gamma one", "Gamma two", "Gamma three"};
  ASSERT_EQ(pages.size(), std::size(expected));
  for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_NE(pages[i].find(expected[i]), std::string::npos) << i;

  // One name tree of both parts' destinations, in the order of their names, each on its own page.
  EXPECT_EQ(destinationPages(file(), joined), (std::map<std::string, int>{{"alpha", 6}, {"beta", 2}, {"gamma", 5}}));
  EXPECT_EQ(linkTargets(file(), joined, "to beta"), std::vector<int>{2});
  EXPECT_EQ(linkTargets(file(), joined, "to gamma"), std::vector<int>{5});
  EXPECT_EQ(linkTargets(file(), joined, "to alpha"), std::vector<int>{6});

  // Its own output is a document it reads again: a page tree of page trees.
  const std::string twice = joinPdfDocuments({joined, pagesOf({"Delta"})});
  EXPECT_EQ(pdfPages(file(), twice).size(), 7u);
  EXPECT_EQ(linkTargets(file(), twice, "to gamma"), std::vector<int>{5});
}

// Parts as newer writers give them: cross-reference streams and objects packed in object streams
// (cairo 1.17.6 and later, qpdf), compressed with a PNG predictor or stored plain, and a catalog that
// carries a structure tree (newer cairo writes one for a page's links).
TEST_F(PdfJoinTest, PartsWithCrossReferenceStreamsAndObjectStreams) {
  const std::string links = linksTo({{"to beta", "beta"}, {"to gamma", "gamma"}, {"to alpha", "alpha"}});
  const std::string beta = pagesOf({"Beta one", "Beta two"}, {"beta"});
  const std::string gamma = pagesOf({"Gamma one", "Gamma two", "Gamma three"}, {"", "gamma", "alpha"});
  std::string tagged = links;
  const std::size_t catalog = tagged.rfind("/Type /Catalog");
  ASSERT_NE(catalog, std::string::npos);
  tagged.insert(catalog + 14, " /MarkInfo << /Marked true >> /StructTreeRoot << /Type /StructTreeRoot /K [ ] >>");
  const std::string labelled =
      withKeys(beta, " /PageLabels << /Nums [ 0 << /S /r >> ] >> /PageMode /UseNone /Metadata << /Type /Metadata /Subtype /XML >>");

  const std::vector<std::string> packed = {"--object-streams=generate"};
  const std::vector<std::string> plain = {"--qdf", "--object-streams=generate"};
  struct Case {
    const char* what;
    std::vector<std::string> parts;
  } cases[] = {
      {"compressed, with a predictor", {rewritten(links, packed), rewritten(beta, packed), rewritten(gamma, packed)}},
      {"stored plain", {rewritten(links, plain), rewritten(beta, plain), rewritten(gamma, plain)}},
      {"mixed with a classic part", {links, rewritten(beta, packed), gamma}},
      {"a catalog with a structure tree", {rewritten(tagged, packed), beta, rewritten(gamma, packed)}},
      {"a catalog with page labels, a page mode and metadata", {links, labelled, rewritten(gamma, plain)}},
  };
  for (const auto& c : cases) {
    for (const auto& part : c.parts) ASSERT_FALSE(part.empty()) << c.what;
    std::string joined;
    try {
      joined = joinPdfDocuments(c.parts);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
      continue;
    }
    const std::vector<std::string> pages = pdfPages(file(), joined);
    const char* expected[] = {"Index", "Beta one", "Beta two", "Gamma one", "Gamma two", "Gamma three"};
    ASSERT_EQ(pages.size(), std::size(expected)) << c.what;
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_NE(pages[i].find(expected[i]), std::string::npos) << c.what << " " << i;
    EXPECT_EQ(destinationPages(file(), joined), (std::map<std::string, int>{{"alpha", 6}, {"beta", 2}, {"gamma", 5}})) << c.what;
    EXPECT_EQ(linkTargets(file(), joined, "to beta"), std::vector<int>{2}) << c.what;
    EXPECT_EQ(linkTargets(file(), joined, "to gamma"), std::vector<int>{5}) << c.what;
    EXPECT_EQ(linkTargets(file(), joined, "to alpha"), std::vector<int>{6}) << c.what;
    for (const char* leftOut : {"StructTreeRoot", "PageLabels", "PageMode", "/Metadata"})
      EXPECT_EQ(joined.find(leftOut), std::string::npos) << c.what << ": " << leftOut;
  }
}

// A document of one empty page written by hand: catalog 1 and page tree 2 in object stream 5, whose
// length is object 6, page 7 in the file, and cross-reference stream 8 with the ranges `index` and
// the field widths [1 2 1] (`widths` as written in the dictionary); the page tree's entry names
// `treeIndex` as its place in the object stream. With `packed` false, objects 1, 2 and 7 lie in the
// file and the stream has no type field: widths [0 4 0].
std::string handWritten(bool packed, const std::string& index, const std::string& widths, int treeIndex = 1) {
  std::string out = "%PDF-1.7\n";
  std::map<int, std::size_t> at;
  auto add = [&](int n, const std::string& body) {
    at[n] = out.size();
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>", tree = "<< /Type /Pages /Kids [ 7 0 R ] /Count 1 >>";
  if (packed) {
    const std::string head = "1 0 2 " + std::to_string(catalog.size() + 1) + " ";
    const std::string data = head + catalog + " " + tree;
    add(5, "<< /Type /ObjStm /N 2 /First " + std::to_string(head.size()) + " /Length 6 0 R >>\nstream\n" + data +
               "\nendstream");
    add(6, std::to_string(data.size()));
  } else {
    add(1, catalog);
    add(2, tree);
  }
  add(7, "<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 200 100 ] >>");
  at[8] = out.size();
  std::string entries;
  auto entry = [&entries, packed](int type, std::size_t second, int third) {
    if (packed) {
      entries += char(type);
      entries += char(second >> 8);
      entries += char(second & 255);
      entries += char(third);
    } else {
      for (int shift = 24; shift >= 0; shift -= 8) entries += char((second >> shift) & 255);
    }
  };
  if (packed) {
    entry(0, 0, 255);
    entry(2, 5, 0);
    entry(2, 5, treeIndex);
    for (int n : {5, 6, 7, 8}) entry(1, at[n], 0);
  } else {
    for (int n : {1, 2, 7, 8}) entry(1, at[n], 0);
  }
  out += "8 0 obj\n<< /Type /XRef /Size 9 /Index " + index + " /W " + widths + " /Root 1 0 R /Length " +
         std::to_string(entries.size()) + " >>\nstream\n" + entries + "\nendstream\nendobj\n";
  return out + "startxref\n" + std::to_string(at[8]) + "\n%%EOF\n";
}

// Ranges of object numbers with gaps, a type field of no width, and an object stream whose length
// is an object of its own.
TEST_F(PdfJoinTest, CrossReferenceStreamRanges) {
  const std::string packed = handWritten(true, "[ 0 3 5 4 ]", "[ 1 2 1 ]");
  const std::string plain = handWritten(false, "[ 1 2 7 2 ]", "[ 0 4 0 ]");
  const std::string joined = joinPdfDocuments({pagesOf({"First"}), packed, plain, pagesOf({"Last"})});
  const std::vector<std::string> pages = pdfPages(file(), joined);
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_NE(pages[0].find("First"), std::string::npos);
  EXPECT_NE(pages[3].find("Last"), std::string::npos);
  // The joiner reads its own output again.
  EXPECT_EQ(pdfPages(file(), joinPdfDocuments({joined, packed})).size(), 5u);
}

// The same bytes with `from` (its last occurrence) written over by `to`, so that every offset holds.
std::string overwritten(std::string pdf, const std::string& from, const std::string& to) {
  const std::size_t at = pdf.rfind(from);
  if (at == std::string::npos || from.size() != to.size()) throw std::logic_error("no such text: " + from);
  return pdf.replace(at, from.size(), to);
}

// The part with the cross-reference entry of object 1 moved one byte on.
std::string firstObjectMoved(std::string pdf) {
  const std::size_t entry = pdf.find(" 65535 f \n", pdf.rfind("\nxref\n")) + 10;
  char moved[11];
  std::snprintf(moved, sizeof moved, "%010lu", std::stoul(pdf.substr(entry, 10)) + 1);
  return pdf.replace(entry, 10, moved);
}

TEST_F(PdfJoinTest, RefusesWhatItCannotRead) {
  const std::string first = linksTo({{"to beta", "beta"}});
  const std::string part = pagesOf({"Beta one", "Beta two"}, {"beta"});
  const std::string packed = rewritten(part, {"--object-streams=generate"});
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    const char* holds;  // in the reason given
  } cases[] = {
      {"no parts", {}, "none"},
      {"not a PDF", {first, "plain text"}, "not a PDF"},
      {"cut short", {first, part.substr(0, part.size() / 2)}, "no cross-reference table"},
      {"cross-references that are not a table", {first, overwritten(part, "\nxref\n", "\nxreg\n")}, "not a table"},
      {"an object not where its entry says", {first, firstObjectMoved(part)}, "not where"},
      {"a stream longer than its length", {overwritten(first, "endstream", "endstreaX"), part}, "longer than its length"},
      {"a catalog with more than pages and names", {first, overwritten(part, "/Names ", "/Outln ")}, "/Outln"},
      {"a catalog with an outline", {first, withKeys(part, " /Outlines << /Type /Outlines /Count 0 >>")}, "/Outlines"},
      {"a name tree that is not one", {first, overwritten(part, "<< /Names [", "<< /Kids  [")}, "name tree"},
      {"a destination named in two parts", {first, part, part}, "beta"},
      {"an update appended in place", {first, overwritten(part, "/Info ", "/Prev ")}, "updated in place"},
      {"a stream in another encoding", {first, overwritten(packed, "/FlateDecode", "/LZWDecode  ")}, "encoding"},
      {"ranges beyond the stream's entries", {first, handWritten(true, "[ 0 3 5 5 ]", "[ 1 2 1 ]")}, "shorter than its ranges"},
      {"a field wider than eight bytes", {first, handWritten(true, "[ 0 3 5 4 ]", "[ 1 9 1 ]")}, "damaged"},
      {"an object stream entry past its objects", {first, handWritten(true, "[ 0 3 5 4 ]", "[ 1 2 1 ]", 2)}, "cross-reference stream says"},
      {"a cross-reference stream of another type", {first, overwritten(handWritten(true, "[ 0 3 5 4 ]", "[ 1 2 1 ]"), "/XRef", "/XRaf")}, "not a table"},
  };
  for (const auto& c : cases) {
    try {
      joinPdfDocuments(c.parts);
      ADD_FAILURE() << c.what << ": joined";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.holds), std::string::npos) << c.what << ": " << e.what();
    }
  }
  EXPECT_NO_THROW(joinPdfDocuments({first, part}));
}

}  // namespace
}  // namespace cvm::test
