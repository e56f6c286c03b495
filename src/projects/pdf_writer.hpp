#pragma once
// A small flowing PDF writer over cairo and pango: A4 portrait pages with 24-point margins, content
// laid out from the top of the page down, text blocks, tables with wrapped cells, pictures in a
// bordered box, named destinations and links to them. Blocking: run it on the blocking pool.
// Everything it shows is set as plain text (never pango markup), so outside texts cannot change the
// layout.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cvm {

struct PdfCell {
  std::string text;
  std::string link;  // a named destination (see PdfWriter::Links); empty: no link
};

struct PdfTable {
  std::vector<double> ratios;       // column widths, as ratios of the full width
  std::vector<std::string> header;  // one bold row on a grey background, not repeated on a new page
  std::vector<std::vector<PdfCell>> rows;
  double headerSize = 11;
  double bodySize = 10;
};

class PdfWriter {
 public:
  static constexpr double kPageWidth = 595.2756;
  static constexpr double kPageHeight = 841.8898;
  static constexpr double kMargin = 24;

  // Where the named destinations of links lie. A link to another part is reached once the parts
  // are joined (joinPdfDocuments); a link within the document needs its destination in it.
  enum class Links { acrossParts, withinDocument };

  explicit PdfWriter(Links links = Links::acrossParts);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  double contentWidth() const { return kPageWidth - 2 * kMargin; }

  // A block of text across the full width; `anchor` names a destination at it.
  void text(std::string_view text, double size, bool bold, double spaceBefore = 0, double spaceAfter = 0,
            std::string_view anchor = {});
  void space(double points);
  void table(const PdfTable& table);
  // The picture centred in a full-width box with a thin border, scaled to at most `maxWidth` with its
  // aspect ratio kept. False (and nothing drawn) when the bytes are not a picture.
  bool picture(std::string_view bytes, double spaceBefore, double spaceAfter, double maxWidth);
  void newPage();
  // Ends the document and answers its bytes. Throws std::runtime_error when the layout failed.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvm
