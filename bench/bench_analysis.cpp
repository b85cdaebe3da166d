// The whole analysis of a generated fracture (both walls and the aperture,
// FFTW planning included), and its JSON, at N = 1024 and 4096. Targets on two
// cores: 1024 within 250 ms, 4096 within 5 s (medians; use
// --benchmark_repetitions=5 for 1024 and 3 for 4096).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>
#include <memory>

#include "analysis/Analysis.h"
#include "analysis/ReportJson.h"
#include "engine/GenerationRun.h"

using namespace quarvel;

namespace {

// One fracture per size, made on first use and kept (generation is not timed).
const FractureResult& Fracture(int n) {
  static std::map<int, std::unique_ptr<FractureResult>> made;
  std::unique_ptr<FractureResult>& f = made[n];
  if (!f) {
    GenerationRequest request;
    request.inputs.SetResolution(n);
    request.inputs.fractalDimension = 2.5;
    request.choices.method = MethodKind::Vesk;
    Progress progress;
    f = std::make_unique<FractureResult>(GenerateFracture(request, progress).fracture);
  }
  return *f;
}

AnalysisOptions OptionsFor(const FractureResult& f) {
  AnalysisOptions options;
  options.cellSize = f.CellSize();
  options.generation = GenerationInfo{f.generation->method, f.inputs};
  return options;
}

void BM_WholeAnalysis(benchmark::State& st) {
  const FractureResult& f = Fracture(static_cast<int>(st.range(0)));
  if (f.aperture.Count() == 0) {
    st.SkipWithError("generation failed");
    return;
  }
  const AnalysisInput input{&f.topSurface, &f.bottomSurface, &f.aperture};
  const AnalysisOptions options = OptionsFor(f);
  for (auto _ : st) {
    Progress progress;
    benchmark::DoNotOptimize(AnalyseFracture(input, options, progress));
  }
  // Peak resident memory of the process so far; run one size alone
  // (--benchmark_filter) to read that size's peak.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  st.counters["peak_MiB"] = usage.ru_maxrss / 1024.0;
}
// CPU is the whole process's (all threads), to read beside wall time on a loaded machine.
BENCHMARK(BM_WholeAnalysis)
    ->ArgName("N")
    ->Arg(1024)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_Json(benchmark::State& st) {
  const FractureResult& f = Fracture(static_cast<int>(st.range(0)));
  Progress progress;
  const FractureAnalysis analysis =
      AnalyseFracture({&f.topSurface, &f.bottomSurface, &f.aperture}, OptionsFor(f), progress);
  for (auto _ : st) benchmark::DoNotOptimize(DumpJson(AnalysisToJson(analysis)));
}
BENCHMARK(BM_Json)->ArgName("N")->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
