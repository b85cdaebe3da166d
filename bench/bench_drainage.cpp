// Drainage at 1024 x 1024 on the rough map of bench_flow (5 % contact):
// the invasion to its end in x, with the aperture's entry pressures alone
// and with the in-plane curvature, with and without trapping; and the whole
// run with its relative-permeability solves.
//
// Counters: saturation at breakthrough, trapped share at the end.
#include <benchmark/benchmark.h>

#include "bench_fractal.h"
#include "drainage/Drainage.h"
#include "flow/Flow.h"

using namespace quarvel;

namespace {

const Matrix<double>& Map() {
  static const Matrix<double> map = bench::FractalAperture(1024, 0.05);
  return map;
}

void Drain(benchmark::State& st, int relativePermeabilityPoints) {
  DrainageOptions options;
  options.capillary = st.range(0) ? CapillaryModel::Full : CapillaryModel::Aperture;
  options.trapping = st.range(1) != 0;
  options.computeY = false;
  options.relativePermeabilityPoints = relativePermeabilityPoints;
  DrainageResult r;
  for (auto _ : st) {
    Progress progress;
    r = RunDrainage(Map(), options, progress);
    benchmark::DoNotOptimize(r);
  }
  st.counters["breakthrough_saturation"] = r.x.saturationAtBreakthrough;
  st.counters["trapped"] = r.x.trappedFraction;
}

void BM_Invasion(benchmark::State& st) { Drain(st, 0); }
BENCHMARK(BM_Invasion)
    ->ArgNames({"full", "trapping"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DrainageWithRelativePermeability(benchmark::State& st) { Drain(st, 20); }
BENCHMARK(BM_DrainageWithRelativePermeability)
    ->ArgNames({"full", "trapping"})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
