// A complete run (both walls and post-processing, in a warm process) per
// method and for rectangles, and the VESK table preparation alone per generator.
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

// Rectangles against the square of as many cells: 1024 x 4096 and 4096 x
// 1024 beside 2048 x 2048 ("Brown", all cores); non-periodic (last argument
// 0) beside periodic at 512 x 2048.
void BM_Rectangle(benchmark::State& st) {
  GenerationRequest request;
  request.inputs.rows = static_cast<int>(st.range(0));
  request.inputs.columns = static_cast<int>(st.range(1));
  request.inputs.periodic = st.range(2) != 0;
  SynthesisWorkspace workspace;
  for (auto _ : st) {
    Progress progress;
    if (!GenerateFracture(request, progress, &workspace).Completed()) st.SkipWithError("run failed");
  }
}
BENCHMARK(BM_Rectangle)
    ->ArgNames({"rows", "columns", "periodic"})
    ->Args({2048, 2048, 1})
    ->Args({1024, 4096, 1})
    ->Args({4096, 1024, 1})
    ->Args({512, 2048, 1})
    ->Args({512, 2048, 0})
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
