// Joining the PDF documents that the report renders apart: read back by poppler's tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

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
      {"a name tree that is not one", {first, overwritten(part, "<< /Names [", "<< /Kids  [")}, "name tree"},
      {"a destination named in two parts", {first, part, part}, "beta"},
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
