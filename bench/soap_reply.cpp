// Reading a wide camera reply into the reply map: the time grows linearly with the number of
// elements (a quadratic reader took 19 s for 80,000).
#include <benchmark/benchmark.h>

#include <string>

#include "onvif/soap.hpp"

namespace {

std::string wideReply(long elements) {
  std::string xml = R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><R>)";
  for (long i = 0; i < elements; ++i) xml += "<k" + std::to_string(i) + "/>";
  return xml + "<k7>again</k7></R></s:Body></s:Envelope>";
}

void BM_WideReply(benchmark::State& state) {
  const std::string xml = wideReply(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(cvm::onvif::parseEnvelope(xml));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WideReply)->RangeMultiplier(2)->Range(10000, 80000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
