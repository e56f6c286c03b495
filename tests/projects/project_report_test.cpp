// The project report end to end against fake cameras, with the PDF read back by poppler's tools.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "core/camera/camera_records.hpp"
#include "core/settings/preference_helper.hpp"
#include "projects/camera_pdf_report.hpp"
#include "projects/project_report.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_onvif.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"
#include "projects/poppler.hpp"
#include "util/console.hpp"

// Fontconfig, under pango, keeps caches for the life of the process that the leak checker counts.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace cvm::test {
namespace {

// A small PNG: the left half red, the right half blue.
std::string testPng(unsigned width, unsigned height) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xff);
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, uint32_t(data.size()));
    std::string body = std::string(type) + data;
    out += body;
    be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  std::string raw;
  for (unsigned y = 0; y < height; ++y) {
    raw += '\0';
    for (unsigned x = 0; x < width; ++x) raw += x < width / 2 ? std::string("\xff\x00\x00", 3) : std::string("\x00\x00\xff", 3);
  }
  std::string packed(compressBound(uLong(raw.size())), '\0');
  uLongf size = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  packed.resize(size);
  std::string ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

struct Cam {
  std::string mac, name, status;
  std::string address = freeLoopbackAddress();
  std::unique_ptr<FakeCamera> camera = std::make_unique<FakeCamera>();
};

class ProjectReportTest : public ::testing::Test {
 protected:
  void SetUp() override { console::setQuiet(true); }
  void TearDown() override {
    for (auto& c : cams) loop.onLoop(c.camera->stop());
    console::setQuiet(false);
  }

  // A camera listening on its own loopback address with a stored record; `friendly` empty: none set.
  Cam& addCamera(std::string mac, std::string name, std::string status, std::string friendly) {
    Cam& c = cams.emplace_back(Cam{std::move(mac), std::move(name), std::move(status)});
    if (!friendly.empty()) c.camera->set("System.FriendlyName", friendly);
    loop.onLoop([](Cam* c) -> Task<void> {
      c->camera->listenHttp(c->address, 0);
      auto record = std::make_shared<CameraAuthorization>(c->address, c->mac, "vorpy", "admin", 0,
                                                          int(c->camera->httpPort()));
      co_await PreferenceHelper::saveCameraAuthorization(record);
    }(&c));
    return c;
  }
  std::string snapshotUrlOf(const Cam& c, const std::string& path) {
    return "http://" + c.address + ":" + std::to_string(c.camera->httpPort()) + path;
  }

  Json deviceList() const {
    Json list = Json::array();
    for (const auto& c : cams)
      list.push_back({{"name", c.name}, {"productCode", "P1"}, {"model", "M1"}, {"hostName", c.address},
                      {"firmwareVersion", "1.0"}, {"mac", c.mac}, {"interfaceIP", "127.0.0.1"},
                      {"camera_status", c.status}, {"cameraType", c.mac.ends_with("3") ? "onvif" : "kAPI"}});
    return list;
  }
  Reply report(const std::string& body) { return loop.onLoop(ProjectReport::getProjectStorageReport(body)); }

  std::string poppler(const std::string& pdf, std::vector<std::string> argv) {
    return test::poppler(home.path() / "report.pdf", pdf, std::move(argv));
  }
  std::string pdfText(const std::string& pdf) { return poppler(pdf, {"pdftotext", "-layout", "-enc", "UTF-8", "PDF", "-"}); }

  TempHome home;
  LoopThread loop;
  std::deque<Cam> cams;  // references stay valid as cameras are added
};

TEST_F(ProjectReportTest, ReportOfReadableCamerasWithSummarySectionsSnapshotsAndMaskedPasswords) {
  const std::string png = testPng(64, 48);
  Cam& a = addCamera("02:00:00:00:90:01", "Lobby 1", "Normal", "\"Lobby 1\"");
  a.camera->set("Network.1.IPv4.Address", "10.1.1.1");
  a.camera->set("Network.10.IPv4.Address", "10.1.1.10");
  a.camera->set("Network.2.IPv4.Address", "10.1.1.2");
  a.camera->set("User.1.Password", "s3cret-a");
  a.camera->set("Standalone", "alone-value");
  a.camera->set("Snapshot.1.URL", snapshotUrlOf(a, "/snap.png"));
  a.camera->setCanned("/snap.png", Reply::bytes(200, png, "image/png"));
  // Same friendly name, other MAC: its own section. Its snapshot address answers 404.
  Cam& b = addCamera("02:00:00:00:90:02", "Lobby 1", "UnConfigured", "\"Lobby 1\"");
  b.camera->set("Snapshot.1.URL", snapshotUrlOf(b, "/missing.jpg"));
  b.camera->set("Security.AdminPassword", "s3cret-b");
  // Its snapshot URL names another host: never fetched.
  Cam& c = addCamera("02:00:00:00:90:03", "Aisle", "Normal", "Aisle");
  Cam& elsewhere = addCamera("02:00:00:00:90:04", "Elsewhere", "UnAuthorized", "Elsewhere");
  elsewhere.camera->setCanned("/snap.png", Reply::bytes(200, png, "image/png"));
  c.camera->set("Snapshot.1.URL", snapshotUrlOf(elsewhere, "/snap.png"));
  // Readable state but the camera fails its read: no section, its summary row stays.
  Cam& broken = addCamera("02:00:00:00:90:05", "Broken", "Normal", "Broken");
  broken.camera->setFault("/kAPI/element.cgi", Fault{.status = 500});

  Reply r = report(deviceList().dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/pdf");
  EXPECT_EQ(r.headers.get("content-disposition").value_or(""), "inline; filename=\"document.pdf\"");

  const std::string info = poppler(r.body, {"pdfinfo"});
  EXPECT_NE(info.find("Page size:       595.276 x 841.89 pts (A4)"), std::string::npos) << info;

  const std::string text = pdfText(r.body);
  EXPECT_NE(text.find("Project Report"), std::string::npos);
  EXPECT_NE(text.find("Camera Summary (5)"), std::string::npos);
  for (const char* row : {"Broken", "Elsewhere", "UnAuthorized", "3rd Party", "Corvane", "02:00:00:00:90:05"})
    EXPECT_NE(text.find(row), std::string::npos) << row;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "a password reached the PDF";
  EXPECT_NE(text.find("****"), std::string::npos);
  // Sections by friendly name as read, by character code (a quoted name before Aisle), the two
  // cameras named alike in request order.
  const auto lobbyA = text.find("10.1.1.1"), lobbyB = text.find("Security"), aisle = text.find("\fAisle");
  ASSERT_NE(aisle, std::string::npos) << text;
  EXPECT_LT(lobbyA, lobbyB);
  EXPECT_LT(lobbyB, aisle);
  // Sub-groups by number; a key without a point is its own group, label and row.
  const auto n1 = text.find("Network.1\n"), n2 = text.find("Network.2\n"), n10 = text.find("Network.10\n");
  EXPECT_TRUE(n1 < n2 && n2 < n10) << text;
  std::size_t standalone = 0;
  for (std::size_t at = 0; (at = text.find("Standalone", at)) != std::string::npos; ++at) ++standalone;
  EXPECT_EQ(standalone, 3u);  // group heading, sub-group label, row label
  EXPECT_NE(text.find("IPv4.Address"), std::string::npos);

  const std::string dests = poppler(r.body, {"pdfinfo", "-dests"});
  for (const char* anchor : {"\"cam_1Lobby_1\"", "\"cam_2Lobby_1\"", "\"cam_3Aisle\""})
    EXPECT_NE(dests.find(anchor), std::string::npos) << anchor << "\n" << dests;
  // The rows of the three cameras with a section link to it; the other two rows link nowhere.
  std::size_t links = 0;
  for (std::size_t at = 0; (at = r.body.find("/Subtype /Link", at)) != std::string::npos; ++at) ++links;
  EXPECT_EQ(links, 3u);

  // One picture: the 404 gives none, and the other host was never asked.
  const std::string images = poppler(r.body, {"pdfimages", "-list"});
  EXPECT_NE(images.find(" 64    48 "), std::string::npos) << images;
  EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 3) << images;  // two header lines, one image
  for (const auto& req : elsewhere.camera->requests()) EXPECT_EQ(req.target.find("snap"), std::string::npos);
  if (const char* keep = std::getenv("CVM_KEEP_REPORT")) std::ofstream(keep, std::ios::binary) << r.body;
}

// A JPEG snapshot goes into the document as it is: its own bytes, at its own size.
TEST_F(ProjectReportTest, JpegSnapshotGoesInAsItIs) {
  const std::string jpeg = slurp(std::filesystem::path(CVM_SOURCE_DIR) / "tests/projects/golden/snapshot-40x30.jpg");
  Cam& a = addCamera("02:00:00:00:93:01", "Gate", "Normal", "Gate");
  a.camera->set("Snapshot.1.URL", snapshotUrlOf(a, "/snap.jpg"));
  a.camera->setCanned("/snap.jpg", Reply::bytes(200, jpeg, "image/jpeg"));
  Reply r = report(deviceList().dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(jpeg), std::string::npos) << "the JPEG is not in the document as it is";
  const std::string images = poppler(r.body, {"pdfimages", "-list"});
  EXPECT_NE(images.find(" 40    30 "), std::string::npos) << images;
  EXPECT_NE(images.find(" jpeg "), std::string::npos) << images;
}

// Enough cameras for their sections to be rendered in several runs and joined: every summary row
// still links to its own camera's section, and the sections come in report order. Parts that the
// joiner does not take (an outline, page labels) give the same document, rendered as one, and the
// console says why.
TEST_F(ProjectReportTest, EverySummaryRowLinksToItsSectionAcrossRuns) {
  constexpr int kCount = 11;
  for (int i = kCount; i >= 1; --i) {  // requested in the reverse of report order
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    Cam& c = addCamera("02:00:00:00:94:" + n, "Row " + n, "Normal", "Section " + n);
    for (int k = 0; k < 40 * i; ++k) c.camera->set("Group" + std::to_string(k % 3) + "." + std::to_string(k) + ".Key", "v");
  }
  const auto folder = home.path();
  struct Case {
    const char* name;
    std::function<void(std::string&)> part;
    const char* logged;  // in the console's line, or nothing logged
  } cases[] = {
      {"joined", {}, nullptr},
      {"one document",
       [folder](std::string& part) {
         part = withCatalogKeys(folder, part, " /Outlines << /Type /Outlines /Count 0 >> /PageLabels << /Nums [ 0 << /S /D >> ] >>");
       },
       "rendered as one document: the PDF parts cannot be joined: a part's catalog holds /Outlines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraPdfReport::setPartHook(c.part);
    console::setQuiet(false);
    testing::internal::CaptureStderr();
    Reply r = report(deviceList().dump());
    const std::string printed = testing::internal::GetCapturedStderr();
    console::setQuiet(true);
    CameraPdfReport::setPartHook({});
    if (c.logged) EXPECT_NE(printed.find(c.logged), std::string::npos) << printed;
    else EXPECT_EQ(printed.find("joined"), std::string::npos) << printed;

    ASSERT_EQ(r.status, 200u) << r.body;
    const auto file = home.path() / "report.pdf";
    const std::vector<std::string> pages = pdfPages(file, r.body);
    EXPECT_NE(pages.at(0).find("Camera Summary (11)"), std::string::npos);
    std::map<std::string, int> sectionPage;
    for (std::size_t p = 0; p < pages.size(); ++p)
      if (pages[p].starts_with("Section ")) sectionPage.emplace(pages[p].substr(0, 10), int(p) + 1);
    ASSERT_EQ(sectionPage.size(), std::size_t(kCount));
    int previous = 0;
    for (const auto& [title, page] : sectionPage) {
      EXPECT_GT(page, previous) << title;
      previous = page;
      EXPECT_EQ(linkTargets(file, r.body, "Row " + title.substr(8)), std::vector<int>{page}) << title;
    }
  }
}

TEST_F(ProjectReportTest, UnreadableStatesGiveTheSummaryAlone) {
  addCamera("02:00:00:00:91:01", "One", "UnAuthorized", "One");
  addCamera("02:00:00:00:91:02", "Two", "UnKnown", "Two");
  Reply r = report(deviceList().dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(poppler(r.body, {"pdfinfo"}).find("Pages:           1"), std::string::npos);
  const std::string text = pdfText(r.body);
  EXPECT_NE(text.find("Camera Summary (2)"), std::string::npos);
  EXPECT_NE(text.find("UnKnown"), std::string::npos);
  for (const auto& c : cams) EXPECT_EQ(c.camera->requestCount(), 0u);
}

TEST_F(ProjectReportTest, RefusedRequests) {
  Json unrecorded = Json::array({{{"name", "X"}, {"productCode", "P"}, {"model", "M"}, {"hostName", "127.0.0.9"},
                                  {"firmwareVersion", "1"}, {"mac", "02:00:00:00:92:01"}, {"interfaceIP", "127.0.0.1"},
                                  {"camera_status", "Normal"}}});
  Json missingMac = unrecorded;
  missingMac[0].erase("mac");
  Json badAddress = unrecorded;
  badAddress[0]["hostName"] = "camera.example";
  struct Case {
    std::string body, holds;
  } cases[] = {
      {"[]", "No cameras provided."},
      {"{}", ""},
      {"not json", ""},
      {missingMac.dump(), ""},
      {unrecorded.dump(), ""},  // a selected camera without a stored record fails the whole report
      {badAddress.dump(), ""},
  };
  for (const auto& c : cases) {
    Reply r = report(c.body);
    EXPECT_EQ(r.status, 500u) << c.body;
    EXPECT_TRUE(r.body.starts_with("Failed to generate ZIP: ")) << r.body;
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << r.body;
    EXPECT_GT(r.body.size(), std::string("Failed to generate ZIP: ").size()) << c.body;
  }
}

TEST(CameraPdfReport, GroupsSubGroupsLabelsAndMasks) {
  const OrderedPairs settings{{"Network.10.A", "x"},   {"Network.2.A", "x"},        {"Network.1.B.C", "x"},
                              {"Network.b.A", "x"},    {"Network.a.A", "x"},        {"Network.1a.A", "x"},
                              {"Alone", "v"},          {"System.FriendlyName", "n"}, {"Users.1.PassWord", "p"},
                              {"Users.1.Name", "admin"}};
  std::string shown;
  for (const auto& g : CameraPdfReport::groupSettings(settings)) {
    shown += g.name + "[";
    for (const auto& s : g.subGroups) {
      shown += s.name + "(";
      for (const auto& e : s.entries) shown += e.label + "=" + e.value + ";";
      shown += ")";
    }
    shown += "]";
  }
  EXPECT_EQ(shown,
            "Alone[(Alone=v;)]Network[1(B.C=x;)2(A=x;)10(A=x;)1a(A=x;)a(A=x;)b(A=x;)]"
            "System[FriendlyName(System.FriendlyName=n;)]Users[1(Name=admin;PassWord=****;)]");
}

// Called on every thread of the compute pool at once, the rendering still ends: there it renders its
// parts itself instead of queueing them behind its own callers.
TEST(CameraPdfReport, RendersOnEveryThreadOfTheComputePoolAtOnce) {
  std::vector<Device> devices;
  std::vector<ReportCamera> cameras;
  for (std::size_t i = 0; i < 8; ++i) {
    Device d;
    d.name = "Camera " + std::to_string(i);
    d.mac = "02:00:00:00:95:0" + std::to_string(i);
    devices.push_back(d);
    cameras.push_back({d.mac, i, {{"System.FriendlyName", d.name}, {"Network.1.MTU", "1500"}}, std::nullopt});
  }
  std::vector<std::future<std::string>> pdfs;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    std::packaged_task<std::string()> render([&] { return CameraPdfReport::generateCombinedPdfFromArray(cameras, devices); });
    pdfs.push_back(render.get_future());
    asio::post(computePool(), std::move(render));
  }
  for (auto& pdf : pdfs) EXPECT_TRUE(pdf.get().starts_with("%PDF-"));
}

TEST(CameraPdfReport, AnchorsAndTitles) {
  EXPECT_EQ(CameraPdfReport::anchorNameForCamera(1, "Lobby 1"), "cam_1Lobby_1");
  EXPECT_EQ(CameraPdfReport::anchorNameForCamera(12, "a -- b/é"), "cam_12a_b_");
  EXPECT_EQ(CameraPdfReport::sectionTitle({{"System.FriendlyName", " \"Lobby 1\" "}}), "Lobby 1");
  EXPECT_EQ(CameraPdfReport::sectionTitle({{"System.FriendlyName", "\"\""}}), "Device Configuration");
}

}  // namespace
}  // namespace cvm::test
