#pragma once
// Reading a PDF back with poppler's tools, as a reader of the document would, and changing one with
// qpdf.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace cvm::test {

// Writes `pdf` to `file` and runs a poppler tool on it (its argument "PDF" names the file, and is
// added last when absent); answers its output. A tool that fails or complains about the document
// fails the test.
inline std::string poppler(const std::filesystem::path& file, const std::string& pdf, std::vector<std::string> argv) {
  std::ofstream(file, std::ios::binary) << pdf;
  if (std::find(argv.begin(), argv.end(), "PDF") == argv.end()) argv.push_back("PDF");
  std::replace(argv.begin(), argv.end(), std::string("PDF"), file.string());
  ProcessResult r = runProcess(argv);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.err << r.startError;
  EXPECT_EQ(r.err, "") << argv[0];
  return r.out;
}

// The text of every page, in order.
inline std::vector<std::string> pdfPages(const std::filesystem::path& file, const std::string& pdf) {
  const std::string text = poppler(file, pdf, {"pdftotext", "-layout", "-enc", "UTF-8", "PDF", "-"});
  std::vector<std::string> pages;
  for (std::size_t from = 0, end; (end = text.find('\f', from)) != std::string::npos; from = end + 1)
    pages.push_back(text.substr(from, end - from));
  return pages;
}

// The page (from 1) that each link with the text `label` goes to, in document order, as poppler
// resolves it.
inline std::vector<int> linkTargets(const std::filesystem::path& file, const std::string& pdf, const std::string& label) {
  const std::string xml = poppler(file, pdf, {"pdftohtml", "-xml", "-stdout", "-i", "-q", "PDF"});
  std::vector<int> pages;
  const std::string end = "\">" + label + "</a>";
  for (std::size_t at = 0; (at = xml.find(end, at)) != std::string::npos; at += end.size()) {
    const std::size_t hash = xml.rfind('#', at);
    pages.push_back(hash == std::string::npos ? -1 : std::stoi(xml.substr(hash + 1, at - hash - 1)));
  }
  return pages;
}

// The page (from 1) of each named destination, by name.
inline std::map<std::string, int> destinationPages(const std::filesystem::path& file, const std::string& pdf) {
  std::map<std::string, int> out;
  std::istringstream lines(poppler(file, pdf, {"pdfinfo", "-dests"}));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('"'), close = line.rfind('"');
    if (open == std::string::npos || close <= open || line.find('[') == std::string::npos) continue;
    out[line.substr(open + 1, close - open - 1)] = std::stoi(line);
  }
  return out;
}

// The document as qpdf rewrites it with these options (in `folder`), a damaged cross-reference table
// rebuilt.
inline std::string qpdfRewritten(const std::filesystem::path& folder, const std::string& pdf,
                                 std::vector<std::string> options) {
  const auto in = folder / "in.pdf", out = folder / "out.pdf";
  std::ofstream(in, std::ios::binary) << pdf;
  std::vector<std::string> argv = {"qpdf", "--warning-exit-0"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(in.string());
  argv.push_back(out.string());
  const ProcessResult r = runProcess(argv);
  EXPECT_TRUE(r.ok()) << r.err << r.startError;
  std::ifstream read(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(read), std::istreambuf_iterator<char>()};
}

// The document with `keys` (dictionary entries, each after a blank) written into its catalog, and
// its cross-references rebuilt by qpdf.
inline std::string withCatalogKeys(const std::filesystem::path& folder, std::string pdf, const std::string& keys) {
  const std::size_t catalog = pdf.rfind("/Type /Catalog");
  EXPECT_NE(catalog, std::string::npos);
  if (catalog == std::string::npos) return pdf;
  return qpdfRewritten(folder, pdf.insert(catalog + 14, keys), {});
}

}  // namespace cvm::test
