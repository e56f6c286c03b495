#include "projects/camera_pdf_report.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/camera/camera_url.hpp"
#include "core/camera/common_utils.hpp"
#include "core/camera/http_transport.hpp"
#include "projects/pdf_join.hpp"
#include "projects/pdf_writer.hpp"
#include "util/console.hpp"
#include "util/text_codec.hpp"

namespace cvm {
namespace {

constexpr const char* kFriendlyName = "System.FriendlyName";
constexpr double kCellRatioName = 2.2, kCellRatioWide = 1.6, kCellRatioNarrow = 1.4;
constexpr double kPictureMaxWidth = 400;
// The sections are rendered in runs of cameras, a document each, at once; a run has a font subset of
// its own to write, so runs of a few cameras at least, and about two for every thread.
constexpr std::size_t kCamerasPerRunAtLeast = 4;
constexpr std::size_t kRunsPerThread = 2;

// A snapshot is a picture of a few hundred kilobytes; these bound what a camera can make the
// report wait for or hold.
constexpr std::chrono::milliseconds kSnapshotConnectLimit{5'000};
constexpr std::chrono::milliseconds kSnapshotTotalLimit{10'000};
constexpr std::size_t kSnapshotMaxBytes = std::size_t(8) << 20;

std::mutex& partHookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::string&)>& partHookSlot() {
  static std::function<void(std::string&)> hook;
  return hook;
}
std::function<void(std::string&)> partHook() {
  const std::lock_guard lock(partHookMutex());
  return partHookSlot();
}

bool namesPassword(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("password") != std::string::npos;
}

bool isWholeNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Whole numbers first, by value (compared without leading zeros, by length then digits, so that no
// size overflows), then the other names as texts. One strict order whatever the names are.
bool subGroupBefore(const std::string& a, const std::string& b) {
  const bool na = isWholeNumber(a), nb = isWholeNumber(b);
  if (na != nb) return na;
  if (!na) return a < b;
  auto digits = [](std::string_view s) {
    s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
    return s;
  };
  const std::string_view da = digits(a), db = digits(b);
  if (da.size() != db.size()) return da.size() < db.size();
  if (da != db) return da < db;
  return a < b;
}

std::string typeText(const Device& d) { return d.cameraType == "kAPI" ? "Corvane" : "3rd Party"; }

void summary(PdfWriter& pdf, const std::vector<Device>& devices, const std::map<std::string, std::string>& anchorOfMac) {
  pdf.text("Project Report", 22, true, 0, 6);
  pdf.text("Camera Summary (" + std::to_string(devices.size()) + ")", 14, true, 0, 8);
  PdfTable table;
  table.ratios = {kCellRatioName, kCellRatioWide, kCellRatioWide, kCellRatioNarrow, kCellRatioNarrow};
  table.header = {"Camera", "IPv4", "MAC", "Type", "Status"};
  for (const auto& d : devices) {
    auto anchor = anchorOfMac.find(d.mac);
    table.rows.push_back({{d.name, anchor == anchorOfMac.end() ? std::string() : anchor->second},
                          {d.hostName, {}},
                          {d.mac, {}},
                          {typeText(d), {}},
                          {d.camera_status.value_or(""), {}}});
  }
  pdf.table(table);
}

void section(PdfWriter& pdf, const ReportCamera& camera, const std::string& title, const std::string& anchor) {
  pdf.newPage();
  pdf.text(title, 22, true, 0, 6, anchor);
  if (camera.snapshot) pdf.picture(*camera.snapshot, 6, 12, kPictureMaxWidth);
  for (const auto& group : CameraPdfReport::groupSettings(camera.settings)) {
    pdf.text(group.name, 16, true, 8, 4);
    for (const auto& sub : group.subGroups) {
      pdf.text(sub.name.empty() ? group.name : group.name + "." + sub.name, 12, true, 4, 6);
      PdfTable table;
      table.ratios = {2, 3};
      table.header = {"Entity", "Value"};
      for (const auto& e : sub.entries) table.rows.push_back({{e.label, {}}, {e.value, {}}});
      pdf.table(table);
      pdf.space(10);
    }
  }
}

}  // namespace

std::vector<ReportCamera> CameraPdfReport::normalizeProjectReportCollection(std::vector<ReportCamera> cameras) {
  for (auto& c : cameras)
    std::erase_if(c.settings, [](const auto& pair) { return pair.first.empty(); });
  auto nameOf = [](const ReportCamera& c) {
    const std::string* name = CameraPdfReport::settingValue(c.settings, kFriendlyName);
    return name ? *name : std::string();
  };
  std::stable_sort(cameras.begin(), cameras.end(), [&](const ReportCamera& a, const ReportCamera& b) {
    const std::string na = nameOf(a), nb = nameOf(b);
    if (na != nb) return na < nb;
    return a.requestIndex < b.requestIndex;
  });
  return cameras;
}

const std::string* CameraPdfReport::settingValue(const OrderedPairs& settings, std::string_view key) {
  for (const auto& [k, v] : settings)
    if (k == key) return &v;
  return nullptr;
}

std::string CameraPdfReport::anchorNameForCamera(std::size_t number, std::string_view title) {
  std::string out = "cam_" + std::to_string(number);
  bool inRun = false;
  for (unsigned char c : title) {
    if (std::isalnum(c)) {
      out += char(c);
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  return out;
}

std::string CameraPdfReport::sectionTitle(const OrderedPairs& settings) {
  const std::string* name = CameraPdfReport::settingValue(settings, kFriendlyName);
  std::string title = name ? *name : std::string();
  std::erase(title, '"');
  title = std::string(text::trim(title));
  return title.empty() ? "Device Configuration" : title;
}

std::vector<ReportGroup> CameraPdfReport::groupSettings(const OrderedPairs& settings) {
  // group -> sub-group -> entries
  std::map<std::string, std::map<std::string, std::vector<ReportEntry>, decltype(&subGroupBefore)>> tree;
  for (const auto& [key, value] : settings) {
    const std::size_t first = key.find('.');
    const std::string group = key.substr(0, first);
    std::string sub, label = key;
    if (first != std::string::npos) {
      const std::size_t second = key.find('.', first + 1);
      sub = key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      if (second != std::string::npos) label = key.substr(second + 1);
    }
    auto [it, added] = tree.try_emplace(group, &subGroupBefore);
    it->second[sub].push_back({std::move(label), namesPassword(key) ? "****" : value});
  }
  std::vector<ReportGroup> out;
  for (auto& [name, subs] : tree) {
    ReportGroup g{name, {}};
    for (auto& [subName, entries] : subs) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const ReportEntry& a, const ReportEntry& b) { return a.label < b.label; });
      g.subGroups.push_back({subName, std::move(entries)});
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::string CameraPdfReport::generateCombinedPdfFromArray(const std::vector<ReportCamera>& cameras,
                                                          const std::vector<Device>& devices) {
  if (devices.empty()) throw CustomError("No cameras provided.");
  // A summary row links to the section of its own camera, found by MAC.
  std::vector<std::pair<std::string, std::string>> titles;
  std::map<std::string, std::string> anchorOfMac;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    std::string title = sectionTitle(cameras[i].settings);
    std::string anchor = anchorNameForCamera(i + 1, title);
    anchorOfMac.emplace(cameras[i].mac, anchor);
    titles.emplace_back(std::move(title), std::move(anchor));
  }
  // The summary is one document and every run of sections another, each rendered on a thread of
  // its own with a writer of its own; then they are joined. A summary row's link names its section's
  // destination, which the joined document's name tree resolves.
  // On a thread of that pool itself (whose jobs never wait for each other), one after another.
  const bool onPool = computePool().get_executor().running_in_this_thread();
  auto render = [onPool](auto draw) {
    std::packaged_task<std::string()> task([draw = std::move(draw)] {
      PdfWriter pdf;
      draw(pdf);
      return pdf.finish();
    });
    std::future<std::string> done = task.get_future();
    if (onPool) {
      task();
    } else {
      asio::post(computePool(), std::move(task));
    }
    return done;
  };
  std::vector<std::future<std::string>> parts;
  parts.push_back(render([&](PdfWriter& pdf) { summary(pdf, devices, anchorOfMac); }));
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t runs = std::clamp(cameras.size() / kCamerasPerRunAtLeast, std::size_t(1), threads * kRunsPerThread);
  for (std::size_t run = 0; run < runs && !cameras.empty(); ++run) {
    const std::size_t from = cameras.size() * run / runs, to = cameras.size() * (run + 1) / runs;
    parts.push_back(render([&, from, to](PdfWriter& pdf) {
      for (std::size_t i = from; i < to; ++i) section(pdf, cameras[i], titles[i].first, titles[i].second);
    }));
  }
  // Every part ends before any failure is passed on: the parts draw from this frame.
  for (auto& part : parts) part.wait();
  std::vector<std::string> documents;
  for (auto& part : parts) documents.push_back(part.get());
  if (const auto hook = partHook()) std::for_each(documents.begin(), documents.end(), hook);
  if (documents.size() == 1) return std::move(documents.front());
  try {
    return joinPdfDocuments(documents);
  } catch (const std::exception& e) {
    // The joiner reads what the cairo it was written for writes; another one may write what it does
    // not take. The report is then drawn again as one document, on this thread alone.
    console::error("Project report of {} cameras rendered as one document: {}", cameras.size(), e.what());
  }
  PdfWriter whole(PdfWriter::Links::withinDocument);
  summary(whole, devices, anchorOfMac);
  for (std::size_t i = 0; i < cameras.size(); ++i) section(whole, cameras[i], titles[i].first, titles[i].second);
  return whole.finish();
}

void CameraPdfReport::setPartHook(std::function<void(std::string&)> hook) {
  const std::lock_guard lock(partHookMutex());
  partHookSlot() = std::move(hook);
}

Task<std::optional<std::string>> CameraPdfReport::fetchImageBytes(std::string url, std::string cameraIp) {
  if (!kapi::isUrlOnHost(url, cameraIp)) co_return std::nullopt;
  net::HttpRequest request;
  net::FetchOptions options;
  options.connectTimeout = kSnapshotConnectLimit;
  options.totalTimeout = kSnapshotTotalLimit;
  options.maxBody = kSnapshotMaxBytes;
  std::optional<std::string> bytes;
  try {
    request.url = kapi::cameraUrl(url);
    net::HttpResponse response = co_await net::fetch(std::move(request), options);
    if (response.status == 200) bytes = std::move(response.body);
  } catch (const std::exception&) {
    // An unreachable or oversized snapshot leaves its section without a picture.
  }
  co_return bytes;
}

}  // namespace cvm
