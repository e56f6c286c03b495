#pragma once
// The end of a benchmark program that ran the process loop: its suspended coroutines are destroyed
// while what they refer to still exists, before static destruction (as in every test program).
#include <benchmark/benchmark.h>

#include "util/runtime.hpp"

namespace cvm::bench {

inline int endingTheLoop(int code) {
  shutdownLoop();
  return code;
}

}  // namespace cvm::bench

// BENCHMARK_MAIN(), then the loop's end.
#define CVM_BENCHMARK_MAIN()                                                 \
  int main(int argc, char** argv) {                                          \
    ::benchmark::Initialize(&argc, argv);                                    \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;     \
    ::benchmark::RunSpecifiedBenchmarks();                                   \
    ::benchmark::Shutdown();                                                 \
    return ::cvm::bench::endingTheLoop(0);                                   \
  }                                                                          \
  int main(int, char**)
