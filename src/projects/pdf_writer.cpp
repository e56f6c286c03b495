#include "projects/pdf_writer.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "projects/pdf_join.hpp"

namespace cvm {
namespace {

constexpr double kBorderWidth = 0.5;
constexpr double kBorderGrey = 0xE0 / 255.0;
constexpr double kHeaderGrey = 0xEE / 255.0;
constexpr double kCellPadding = 6;
constexpr double kPicturePadding = 6;
// A picture is decoded at no more than this many pixels a side: bounds the memory an outside image
// can claim and the size of the document.
constexpr int kMaxPictureSide = 1600;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void unrefObject(void* p) { g_object_unref(p); }
using LayoutPtr = std::unique_ptr<PangoLayout, Deleter<void, unrefObject>>;
using FontPtr = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;

cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Valid UTF-8 for pango (a bad sequence becomes U+FFFD).
std::string validUtf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// A decoded picture as a cairo surface. A JPEG that needs no scaling goes into the document as it
// is, so its pixels are never used: it is decoded at an eighth of its size only to know that it is
// a whole picture, and the surface of its full size carries the JPEG's bytes and no pixels.
SurfacePtr decodePicture(std::string_view bytes) {
  struct Decoding {
    int width = 0, height = 0;
    bool asJpeg = false;
  } decoding;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  auto onSize = +[](GdkPixbufLoader* l, gint width, gint height, gpointer data) {
    auto& d = *static_cast<Decoding*>(data);
    d.width = width;
    d.height = height;
    if (width > kMaxPictureSide || height > kMaxPictureSide) {
      const double scale = double(kMaxPictureSide) / std::max(width, height);
      gdk_pixbuf_loader_set_size(l, std::max(1, int(width * scale)), std::max(1, int(height * scale)));
      return;
    }
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(l);
    gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
    d.asJpeg = name && std::strcmp(name, "jpeg") == 0;
    g_free(name);
    if (d.asJpeg) gdk_pixbuf_loader_set_size(l, std::max(1, (width + 7) / 8), std::max(1, (height + 7) / 8));
  };
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSize), &decoding);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  SurfacePtr surface;
  if (pixbuf && decoding.asJpeg) {
    surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, decoding.width, decoding.height));
    if (cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS) {
      auto* copy = static_cast<unsigned char*>(g_memdup2(bytes.data(), bytes.size()));
      cairo_surface_set_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG, copy, bytes.size(), g_free, copy);
    } else {
      surface.reset();
    }
  } else if (pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    surface.reset(cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height));
    if (cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS && channels >= 3) {
      cairo_surface_flush(surface.get());
      unsigned char* out = cairo_image_surface_get_data(surface.get());
      const int outStride = cairo_image_surface_get_stride(surface.get());
      for (int y = 0; y < height; ++y) {
        const guchar* in = pixels + std::size_t(y) * stride;
        auto* row = reinterpret_cast<uint32_t*>(out + std::size_t(y) * outStride);
        for (int x = 0; x < width; ++x, in += channels) {
          const uint32_t a = alpha ? in[3] : 255;
          auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
          row[x] = (a << 24) | (pre(in[0]) << 16) | (pre(in[1]) << 8) | pre(in[2]);
        }
      }
      cairo_surface_mark_dirty(surface.get());
    } else {
      surface.reset();
    }
  }
  g_object_unref(loader);
  return surface;
}

// What a laid-out text depends on; sizes in pango units.
struct LayoutKey {
  std::string text;
  int size;
  bool bold;
  int width, maxHeight;
  bool operator==(const LayoutKey&) const = default;
};
struct LayoutKeyHash {
  std::size_t operator()(const LayoutKey& k) const {
    std::size_t h = std::hash<std::string>()(k.text);
    for (std::size_t v : {std::size_t(k.size), std::size_t(k.bold), std::size_t(k.width), std::size_t(k.maxHeight)})
      h = h * 1000003u ^ v;
    return h;
  }
};

// Layouts by what they depend on, at most about 2 x kLayoutsKept of them: when the newer half is full it
// replaces the older one, and a layout found in the older half moves to the newer. Texts in use stay,
// texts that came once (one camera's addresses) go, and the memory stays bounded whatever the report.
class LayoutCache {
 public:
  ~LayoutCache() {
    clear(newer_);
    clear(older_);
  }
  PangoLayout* find(const LayoutKey& key) {
    if (auto it = newer_.find(key); it != newer_.end()) return it->second;
    auto it = older_.find(key);
    if (it == older_.end()) return nullptr;
    PangoLayout* l = it->second;
    older_.erase(it);
    add(key, l);
    return l;
  }
  // Takes over a reference to `layout`.
  void add(const LayoutKey& key, PangoLayout* layout) {
    if (newer_.size() >= kLayoutsKept) {
      clear(older_);
      older_.swap(newer_);
    }
    newer_.emplace(key, layout);
  }

 private:
  static constexpr std::size_t kLayoutsKept = 1024;
  using Map = std::unordered_map<LayoutKey, PangoLayout*, LayoutKeyHash>;
  static void clear(Map& m) {
    for (auto& [key, l] : m) g_object_unref(l);
    m.clear();
  }
  Map newer_, older_;
};

}  // namespace

struct PdfWriter::Impl {
  Links links = Links::acrossParts;
  std::string out;
  SurfacePtr surface;
  cairo_t* cr = nullptr;
  PangoContext* pango = nullptr;
  double y = kMargin;
  std::vector<std::tuple<int, bool, FontPtr>> fonts;  // by absolute size in pango units and weight
  LayoutCache layouts;
  // The cell borders of the rows of one table on the current page, not yet drawn. They are drawn as
  // the lines of a grid, every edge once, in one stroke: drawing a border per cell costs the document
  // a path per cell, and the cells are most of a report.
  struct Grid {
    std::vector<double> columns;  // the x of every vertical line, left to right
    std::vector<double> rows;     // the y of every horizontal line, top to bottom
  } grid;

  Impl() {
    surface.reset(cairo_pdf_surface_create_for_stream(appendTo, &out, kPageWidth, kPageHeight));
    cr = cairo_create(surface.get());
    pango = pango_cairo_create_context(cr);
  }
  ~Impl() {
    g_object_unref(pango);
    cairo_destroy(cr);
  }

  double bottom() const { return kPageHeight - kMargin; }
  double pageRoom() const { return bottom() - kMargin; }
  bool atTop() const { return y <= kMargin; }

  // Starts a new page when `height` does not fit below the cursor (unless the page is still empty).
  void makeRoom(double height) {
    if (y + height > bottom() && !atTop()) newPage();
  }
  void newPage() {
    drawGrid();
    cairo_show_page(cr);
    y = kMargin;
  }

  // A wrapped layout `width` points wide, cut with an ellipsis at `maxHeight` points. A report repeats
  // most of its texts (labels, common values, the headers), so a layout already made for the same text
  // and style is shared: laying a text out is most of the cost of a table cell.
  LayoutPtr layout(std::string_view text, double size, bool bold, double width, double maxHeight) {
    const LayoutKey key{std::string(text), int(size * PANGO_SCALE), bold, int(width * PANGO_SCALE),
                        int(maxHeight * PANGO_SCALE)};
    if (PangoLayout* known = layouts.find(key)) return LayoutPtr(PANGO_LAYOUT(g_object_ref(known)));
    LayoutPtr l(pango_layout_new(pango));
    pango_layout_set_font_description(l.get(), font(key.size, bold));
    pango_layout_set_width(l.get(), key.width);
    pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_height(l.get(), key.maxHeight);
    pango_layout_set_ellipsize(l.get(), PANGO_ELLIPSIZE_END);
    const std::string valid = validUtf8(text);
    pango_layout_set_text(l.get(), valid.data(), int(valid.size()));
    layouts.add(key, PANGO_LAYOUT(g_object_ref(l.get())));
    return l;
  }
  const PangoFontDescription* font(int size, bool bold) {
    for (const auto& [s, b, f] : fonts)
      if (s == size && b == bold) return f.get();
    // Cairo shares one font face, and the locks on its glyphs, among all who draw the same font, so
    // documents drawn on several threads at once would queue on it for every glyph. A font variation
    // of each thread's own gives a thread faces of its own; its axis is one that no font has, so it
    // changes nothing that is drawn.
    static std::atomic<unsigned> threads{0};
    thread_local const std::string ownFaces = "Zthr=" + std::to_string(threads++);
    FontPtr f(pango_font_description_from_string("Sans"));
    pango_font_description_set_variations(f.get(), ownFaces.c_str());
    pango_font_description_set_absolute_size(f.get(), size);
    pango_font_description_set_weight(f.get(), bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    return std::get<2>(fonts.emplace_back(size, bold, std::move(f))).get();
  }
  static double heightOf(PangoLayout* l) {
    int w = 0, h = 0;
    pango_layout_get_size(l, &w, &h);
    return double(h) / PANGO_SCALE;
  }
  void draw(PangoLayout* l, double x, double top) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, x, top);
    pango_cairo_show_layout(cr, l);
  }
  void border(double x, double top, double width, double height) {
    cairo_set_source_rgb(cr, kBorderGrey, kBorderGrey, kBorderGrey);
    cairo_set_line_width(cr, kBorderWidth);
    cairo_rectangle(cr, x, top, width, height);
    cairo_stroke(cr);
  }
  void fill(double x, double top, double width, double height, double grey) {
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_rectangle(cr, x, top, width, height);
    cairo_fill(cr);
  }

  // A row `height` high at the cursor: continues the grid when the row goes on from its last line
  // with the same columns, else draws that grid and starts one.
  void addGridRow(const std::vector<double>& widths, double height) {
    std::vector<double> columns{kMargin};
    for (double w : widths) columns.push_back(columns.back() + w);
    if (grid.rows.empty() || grid.columns != columns || grid.rows.back() != y) {
      drawGrid();
      grid.columns = std::move(columns);
      grid.rows.push_back(y);
    }
    grid.rows.push_back(y + height);
  }
  // Square caps close the outer corners as the joins of a rectangle would.
  void drawGrid() {
    if (grid.rows.empty()) return;
    cairo_save(cr);
    cairo_set_source_rgb(cr, kBorderGrey, kBorderGrey, kBorderGrey);
    cairo_set_line_width(cr, kBorderWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    for (double rowY : grid.rows) {
      cairo_move_to(cr, grid.columns.front(), rowY);
      cairo_line_to(cr, grid.columns.back(), rowY);
    }
    for (double x : grid.columns) {
      cairo_move_to(cr, x, grid.rows.front());
      cairo_line_to(cr, x, grid.rows.back());
    }
    cairo_stroke(cr);
    cairo_restore(cr);
    grid.rows.clear();
  }

  void row(const std::vector<PdfCell>& cells, const std::vector<double>& widths, double size, bool header) {
    std::vector<LayoutPtr> cellLayouts;
    double height = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      const std::string_view text = i < cells.size() ? std::string_view(cells[i].text) : std::string_view();
      cellLayouts.push_back(layout(text, size, header, widths[i] - 2 * kCellPadding, pageRoom() - 2 * kCellPadding));
      height = std::max(height, heightOf(cellLayouts.back().get()) + 2 * kCellPadding);
    }
    makeRoom(height);
    addGridRow(widths, height);
    double x = kMargin;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (header) fill(x, y, widths[i], height, kHeaderGrey);
      const bool linked = i < cells.size() && !cells[i].link.empty();
      std::string target;
      if (linked && links == Links::withinDocument) target = "dest='" + cells[i].link + "'";
      else if (linked) target = "uri='" + linkToJoinedDestination(cells[i].link) + "'";
      if (linked) cairo_tag_begin(cr, CAIRO_TAG_LINK, target.c_str());
      draw(cellLayouts[i].get(), x + kCellPadding, y + kCellPadding);
      if (linked) cairo_tag_end(cr, CAIRO_TAG_LINK);
      x += widths[i];
    }
    y += height;
  }
};

PdfWriter::PdfWriter(Links links) : impl_(std::make_unique<Impl>()) { impl_->links = links; }
PdfWriter::~PdfWriter() = default;

void PdfWriter::text(std::string_view text, double size, bool bold, double spaceBefore, double spaceAfter,
                     std::string_view anchor) {
  Impl& d = *impl_;
  auto l = d.layout(text, size, bold, contentWidth(), d.pageRoom());
  const double height = Impl::heightOf(l.get());
  if (!d.atTop()) d.y += spaceBefore;
  d.makeRoom(height);
  const std::string name = "name='" + std::string(anchor) + "'";
  if (!anchor.empty()) cairo_tag_begin(d.cr, CAIRO_TAG_DEST, name.c_str());
  d.draw(l.get(), kMargin, d.y);
  if (!anchor.empty()) cairo_tag_end(d.cr, CAIRO_TAG_DEST);
  d.y += height + spaceAfter;
}

void PdfWriter::space(double points) { impl_->y += points; }

void PdfWriter::table(const PdfTable& table) {
  double total = 0;
  for (double r : table.ratios) total += r;
  std::vector<double> widths;
  for (double r : table.ratios) widths.push_back(contentWidth() * r / total);
  std::vector<PdfCell> header;
  for (const auto& h : table.header) header.push_back({h, {}});
  impl_->row(header, widths, table.headerSize, true);
  for (const auto& r : table.rows) impl_->row(r, widths, table.bodySize, false);
  impl_->drawGrid();
}

bool PdfWriter::picture(std::string_view bytes, double spaceBefore, double spaceAfter, double maxWidth) {
  SurfacePtr image = decodePicture(bytes);
  if (!image) return false;
  Impl& d = *impl_;
  const double w = cairo_image_surface_get_width(image.get()), h = cairo_image_surface_get_height(image.get());
  // Fit the width first, then the height that one page leaves for the box.
  double scale = std::min(maxWidth, contentWidth() - 2 * kPicturePadding) / w;
  const double maxHeight = d.pageRoom() - spaceBefore - spaceAfter - 2 * kPicturePadding;
  if (h * scale > maxHeight) scale = maxHeight / h;
  const double boxHeight = h * scale + 2 * kPicturePadding;
  if (!d.atTop()) d.y += spaceBefore;
  d.makeRoom(boxHeight);
  cairo_save(d.cr);
  cairo_translate(d.cr, kMargin + (contentWidth() - w * scale) / 2, d.y + kPicturePadding);
  cairo_scale(d.cr, scale, scale);
  cairo_set_source_surface(d.cr, image.get(), 0, 0);
  cairo_paint(d.cr);
  cairo_restore(d.cr);
  d.border(kMargin, d.y, contentWidth(), boxHeight);
  d.y += boxHeight + spaceAfter;
  return true;
}

void PdfWriter::newPage() {
  if (!impl_->atTop()) impl_->newPage();
}

std::string PdfWriter::finish() {
  Impl& d = *impl_;
  d.drawGrid();
  cairo_status_t status = cairo_status(d.cr);
  cairo_surface_finish(d.surface.get());
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(d.surface.get());
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string("PDF layout failed: ") + cairo_status_to_string(status));
  return std::move(d.out);
}

}  // namespace cvm
