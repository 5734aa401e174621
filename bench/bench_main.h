#pragma once

// A benchmark that cannot measure what its name says reports the reason and makes its program
// exit non-zero, so that scripts/bench stops instead of printing a figure of something else.
// Google Benchmark's own main only marks such a run as skipped and exits 0.

#include <benchmark/benchmark.h>

#include <string>

namespace kestrova::bench {

inline bool& AnyFailed() {
  static bool failed = false;
  return failed;
}

// Call once, then leave the benchmark loop and the function.
inline void Fail(benchmark::State& state, const std::string& why) {
  AnyFailed() = true;
  state.SkipWithError(why.c_str());
}

inline int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return AnyFailed() ? 1 : 0;
}

}  // namespace kestrova::bench

#define KESTROVA_BENCHMARK_MAIN()                      \
  int main(int argc, char** argv) {                    \
    return kestrova::bench::RunBenchmarks(argc, argv); \
  }
