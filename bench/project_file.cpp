// A project of 1,000 camera records and 100 templates: its export into an encrypted project file,
// and its import (opening the file, then taking the record apart and merging the templates).
#include <benchmark/benchmark.h>

#include <string>

#include "core/settings/run_task.hpp"
#include "projects/project_archive.hpp"
#include "projects/project_storage.hpp"
#include "support/temp_home.hpp"
#include "support/bench_main.hpp"

namespace {

using namespace cvm;

// Builds the same record each time. The padding sets its bulk: 600 characters of note in each of
// 1,000 cameras and 3,000 in each of 100 templates, so at least 900,000 characters before the
// other fields and any encoding.
Json projectRecord() {
  Json cameras = Json::array(), templates = Json::array();
  for (int i = 0; i < 1000; ++i) {
    // Starting at 10 keeps both MAC parts two digits wide without padding (10 to 19, and 10 to
    // 99). For i = 999 the record gets 00:11:22:33:19:19 and 10.0.3.249.
    Json record = {{"macAddress", "00:11:22:33:" + std::to_string(10 + i / 100) + ":" + std::to_string(10 + i % 90)},
                   {"ipAddress", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                   {"modelName", "Dome camera 4K"},
                   {"firmwareVersion", "3.12.0.145"},
                   {"groupName", "Building " + std::to_string(i % 7)},
                   {"note", std::string(600, 'n')}};
    cameras.push_back(encodeProjectEntry(record));
  }
  for (int i = 0; i < 100; ++i) {
    Json t = {{"template", "Template " + std::to_string(i)}, {"description", "site standard"},
              {"new_video", {{"resolution", "3840x2160"}, {"fps", 25}, {"notes", std::string(3000, 'v')}}}};
    templates.push_back(encodeProjectEntry(t));
  }
  return {{"deviceDetails", cameras}, {"bulkTemplate", templates}, {"userManagement", Json::array()},
          {"securityProfiles", Json::array()}};
}

// The first call builds and serialises the request; later calls return the same string, so both
// benchmarks work on identical input.
const std::string& request() {
  static const std::string text =
      Json({{"fileName", "site"}, {"password", "bench-password"}, {"data", projectRecord()}}).dump();
  return text;
}

void BM_Export(benchmark::State& state) {
  // The IV is made inside the loop, so each export has its own and the cost of making it is
  // counted.
  for (auto _ : state) benchmark::DoNotOptimize(ProjectStorage::exportProjectFile(request(), ProjectStorage::newIv()));
  // This counts the JSON going in, not the archive coming out.
  state.counters["bytes"] = double(request().size());
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

void BM_Import(benchmark::State& state) {
  test::TempHome home;
  // The archive is made once, before timing starts. The password used to open it below must stay
  // the one written into request().
  const std::string archive = ProjectStorage::exportProjectFile(request(), ProjectStorage::newIv()).archive;
  for (auto _ : state) {
    std::string text = project_archive::openProjectFile(archive, "bench-password");
    Reply reply = test::runTask(ProjectStorage::importedAfterDecryption(std::move(text)));
    if (reply.status != 200) state.SkipWithError("import failed");
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);

}  // namespace

CVM_BENCHMARK_MAIN();
