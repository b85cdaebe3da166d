// Shear at 1024: one whole step (the shift, the contact and both flow
// directions on the pipeline's solver) per displacement kind, and the
// Fourier shift of the top wall alone.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "pipeline/Pipeline.h"
#include "shear/Shear.h"

using namespace quarvel;

namespace {

const FractureResult& Fracture() {
  static const FractureResult f = bench::DefaultFracture(1024);
  return f;
}

// whole:1 a shift by whole cells (a roll), 0 by a fraction of a cell.
void BM_ShearStep(benchmark::State& st) {
  const FractureResult& f = Fracture();
  PipelineRequest request;
  request.shear = {st.range(0) != 0 ? 16 * f.CellSize() : 2.3 * f.CellSize()};
  for (auto _ : st) {
    Progress progress;
    benchmark::DoNotOptimize(RunPipeline(f, request, progress));
  }
}
BENCHMARK(BM_ShearStep)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FourierShift(benchmark::State& st) {
  const FractureResult& f = Fracture();
  for (auto _ : st) benchmark::DoNotOptimize(ShiftPeriodic(f.topSurface, 0.0, 2.3, 0));
}
BENCHMARK(BM_FourierShift)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
