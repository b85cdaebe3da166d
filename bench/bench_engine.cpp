// A complete run (both walls and post-processing, in a warm process) per
// method, and the VESK table preparation alone per generator.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "engine/CorrelatedFracture.h"
#include "engine/GenerationRun.h"

using namespace quarvel;

namespace {

void BM_CompleteRun(benchmark::State& st) {
  GenerationRequest request;
  request.inputs.SetResolution(static_cast<int>(st.range(1)));
  request.choices.method = static_cast<MethodKind>(st.range(0));
  request.threads = static_cast<int>(st.range(2));
  SynthesisWorkspace workspace;  // kept from run to run: a warm process
  for (auto _ : st) {
    Progress progress;
    if (!GenerateFracture(request, progress, &workspace).Completed()) st.SkipWithError("run failed");
  }
  // Peak resident memory of the process so far; run one case alone
  // (--benchmark_filter) to read that case's peak.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  st.counters["peak_MiB"] = usage.ru_maxrss / 1024.0;
}
BENCHMARK(BM_CompleteRun)
    ->ArgNames({"method", "N", "threads"})
    ->ArgsProduct({{0, 1, 2}, {256, 1024}, {0}})
    ->Args({0, 1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_VeskTables(benchmark::State& st) {
  const auto kind = static_cast<GeneratorKind>(st.range(0));
  const int n = static_cast<int>(st.range(1));
  std::unique_ptr<RandomNumber> top(CreateGenerator(kind)), bottom(CreateGenerator(kind));
  Progress state;
  int seed = 79975397;
  for (auto _ : st) {
    CorrelatedFracture vesk(top.get(), bottom.get(), state);
    vesk.Initialize(seed, 737375979, n, n);
  }
}
BENCHMARK(BM_VeskTables)
    ->ArgNames({"generator", "N"})
    ->ArgsProduct({{0, 1, 2}, {1024}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
