// The project report of 200 cameras: 200 fake cameras, each on its own loopback address with a stored
// record, about 300 settings and a 640x480 JPEG snapshot. BM_Report times the whole report as the
// route runs it (every camera read, every snapshot fetched, the PDF rendered); BM_Reads and
// BM_Render time its two halves apart, to show where the time goes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <cairo-pdf.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/camera/camera_records.hpp"
#include "core/settings/preference_helper.hpp"
#include "projects/camera_pdf_report.hpp"
#include "projects/project_report.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "util/console.hpp"

#include "support/bench_main.hpp"

namespace {

using namespace cvm;
using namespace cvm::test;

constexpr int kCameras = 200;

// A 640x480 picture with some texture, as a camera's snapshot would be, coded as a JPEG.
std::string snapshotJpeg() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 640, 480);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  unsigned noise = 12345;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      noise = noise * 1103515245u + 12345u;
      guchar* p = pixels + y * stride + x * 3;
      p[0] = guchar(x * 255 / 640 + (noise >> 28));
      p[1] = guchar(y * 255 / 480 + ((noise >> 24) & 15));
      p[2] = guchar(((x / 40 + y / 40) % 2) * 120 + ((noise >> 20) & 15));
    }
  gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", "85", nullptr);
  g_object_unref(pixbuf);
  if (!ok) throw std::runtime_error("could not code the snapshot");
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// About 300 settings in the shape a camera gives them: groups, numbered sub-groups, dotted labels.
void fillSettings(FakeCamera& camera, int n, const std::string& snapshotUrl) {
  camera.set("System.FriendlyName", fmt::format("\"Camera {:03}\"", n));
  for (const char* key : {"System.Location", "System.Contact", "System.Description", "System.TimeZone",
                          "System.NTPServer", "System.Language", "System.HostName", "System.SerialNumber"})
    camera.set(key, fmt::format("{} value of camera {}", key + 7, n));
  for (int i = 1; i <= 4; ++i) {
    camera.set(fmt::format("Network.{}.IPv4.Address", i), fmt::format("10.{}.{}.{}", i, n / 250, n % 250));
    camera.set(fmt::format("Network.{}.IPv4.Netmask", i), "255.255.255.0");
    camera.set(fmt::format("Network.{}.IPv4.Gateway", i), fmt::format("10.{}.0.1", i));
    camera.set(fmt::format("Network.{}.IPv4.DHCP", i), i == 1 ? "yes" : "no");
    camera.set(fmt::format("Network.{}.IPv6.Enabled", i), "no");
    camera.set(fmt::format("Network.{}.MTU", i), "1500");
  }
  for (int i = 1; i <= 6; ++i)
    for (const char* field : {"Resolution", "FrameRate", "Codec", "Bitrate", "GOP", "Profile", "Quality",
                              "Rotation", "Overlay.Text", "Overlay.Position", "Mirror", "Exposure",
                              "WhiteBalance", "Sharpness", "Contrast", "Brightness", "Saturation", "WDR",
                              "DayNight", "IRCut"})
      camera.set(fmt::format("Video.{}.{}", i, field), fmt::format("{} setting {}", field, i));
  for (int i = 1; i <= 5; ++i) {
    camera.set(fmt::format("Users.{}.Name", i), fmt::format("user{}", i));
    camera.set(fmt::format("Users.{}.Password", i), "not-for-the-report");
    camera.set(fmt::format("Users.{}.Level", i), i == 1 ? "administrator" : "operator");
  }
  for (int i = 1; i <= 20; ++i)
    for (const char* field : {"Enabled", "Trigger", "Action", "Schedule", "Recipient"})
      camera.set(fmt::format("Events.{}.{}", i, field), fmt::format("event {} {}", i, field));
  for (int i = 1; i <= 8; ++i)
    for (const char* field : {"Name", "Enabled", "Sensitivity", "Area"})
      camera.set(fmt::format("Motion.{}.{}", i, field), fmt::format("{} of zone {}", field, i));
  camera.set("Snapshot.1.URL", snapshotUrl);
}

struct Cam {
  std::string mac, address = freeLoopbackAddress();
  std::unique_ptr<FakeCamera> camera = std::make_unique<FakeCamera>();
};

// The cameras, their stored records and the request body, made once for all the benchmarks.
struct Site {
  TempHome home;
  LoopThread loop;
  std::deque<Cam> cams;
  std::string body;
  std::vector<Device> devices;

  Site() {
    console::setQuiet(true);
    const std::string jpeg = snapshotJpeg();
    Json list = Json::array();
    for (int i = 0; i < kCameras; ++i) {
      Cam& c = cams.emplace_back(Cam{fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256)});
      loop.onLoop([](Cam* c) -> Task<void> {
        c->camera->listenHttp(c->address, 0);
        auto record = std::make_shared<CameraAuthorization>(c->address, c->mac, "vorpy", "admin", 0,
                                                            int(c->camera->httpPort()));
        co_await PreferenceHelper::saveCameraAuthorization(record);
      }(&c));
      fillSettings(*c.camera, i, fmt::format("http://{}:{}/snap.jpg", c.address, c.camera->httpPort()));
      c.camera->setCanned("/snap.jpg", Reply::bytes(200, jpeg, "image/jpeg"));
      list.push_back({{"name", fmt::format("Camera {:03}", i)}, {"productCode", "P1"}, {"model", "M1"},
                      {"hostName", c.address}, {"firmwareVersion", "1.0"}, {"mac", c.mac},
                      {"interfaceIP", "127.0.0.1"}, {"camera_status", "Normal"}, {"cameraType", "kAPI"}});
      devices.push_back(Device::fromJson(list.back()));
    }
    body = list.dump();
  }
  ~Site() {
    for (auto& c : cams) loop.onLoop(c.camera->stop());
  }
};

Site& site() {
  static Site s;
  return s;
}

// Every camera read and its snapshot fetched, as the report does, without the PDF.
Task<std::vector<ReportCamera>> readAll(const Site* s) {
  std::vector<ReportCamera> out;
  for (std::size_t i = 0; i < s->devices.size(); ++i) {
    const Device& d = s->devices[i];
    std::string url = co_await ProjectReport::projectStorageReportUrl(d.mac, d.hostName);
    auto settings = co_await ProjectReport::getCameraDetail(url, d.mac);
    if (!settings) throw std::runtime_error("a camera did not answer");
    out.push_back(ReportCamera{d.mac, i, std::move(*settings), std::nullopt});
  }
  for (auto& c : out) {
    const std::string* url = CameraPdfReport::settingValue(c.settings, "Snapshot.1.URL");
    c.snapshot = co_await CameraPdfReport::fetchImageBytes(*url, s->devices[c.requestIndex].hostName);
    if (!c.snapshot) throw std::runtime_error("a snapshot did not arrive");
  }
  co_return CameraPdfReport::normalizeProjectReportCollection(std::move(out));
}

void BM_Report(benchmark::State& state) {
  Site& s = site();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Reply r = s.loop.onLoop(ProjectReport::getProjectStorageReport(s.body));
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    bytes = r.body.size();
    // The document of the last run, to compare one build's report with another's.
    if (const char* keep = std::getenv("CVM_KEEP_REPORT")) std::ofstream(keep, std::ios::binary) << r.body;
  }
  state.counters["cameras"] = kCameras;
  state.counters["pdf_bytes"] = double(bytes);
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reads one camera after another here (the report reads them all at once): an upper bound.
void BM_Reads(benchmark::State& state) {
  Site& s = site();
  for (auto _ : state) benchmark::DoNotOptimize(s.loop.onLoop(readAll(&s)));
}
BENCHMARK(BM_Reads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The PDF alone, of the first range(0) cameras; range(1) 0 leaves the snapshots out.
void BM_Render(benchmark::State& state) {
  Site& s = site();
  std::vector<ReportCamera> cameras = s.loop.onLoop(readAll(&s));
  cameras.resize(std::size_t(state.range(0)));
  if (state.range(1) == 0)
    for (auto& c : cameras) c.snapshot.reset();
  std::size_t settings = 0;
  for (const auto& c : cameras) settings += c.settings.size();
  for (auto _ : state) benchmark::DoNotOptimize(CameraPdfReport::generateCombinedPdfFromArray(cameras, s.devices));
  state.counters["settings_per_camera"] = double(settings) / double(cameras.size());
}
BENCHMARK(BM_Render)->ArgsProduct({{20, kCameras}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The cost of a table cell: 12,000 cells (one report has about 120,000), each laid out by pango with
// a layout of its own (the report's writer shares one layout among the cells that show the same
// text); range(0) 1 also draws them on a PDF page, range(1) 1 adds the writer's height limit with an
// ellipsis.
void BM_CellLayout(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char* data, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &out, 595, 842);
    cairo_t* cr = cairo_create(surface);
    PangoContext* pango = pango_cairo_create_context(cr);
    for (int i = 0; i < 12'000; ++i) {
      PangoLayout* l = pango_layout_new(pango);
      PangoFontDescription* font = pango_font_description_from_string("Sans");
      pango_font_description_set_absolute_size(font, 10 * PANGO_SCALE);
      pango_layout_set_font_description(l, font);
      pango_layout_set_width(l, 200 * PANGO_SCALE);
      pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
      if (state.range(1)) {
        pango_layout_set_height(l, 780 * PANGO_SCALE);
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
      }
      const std::string text = fmt::format("Overlay.Position setting {}", i);
      pango_layout_set_text(l, text.data(), int(text.size()));
      int w = 0, h = 0;
      pango_layout_get_size(l, &w, &h);
      if (state.range(0)) {
        if (i % 60 == 0) cairo_show_page(cr);
        cairo_move_to(cr, 30, 30 + (i % 60) * 13);
        pango_cairo_show_layout(cr, l);
      }
      pango_font_description_free(font);
      g_object_unref(l);
    }
    g_object_unref(pango);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CellLayout)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

CVM_BENCHMARK_MAIN();
