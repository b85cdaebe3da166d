// Particle tracking at 1024 x 1024: flux-weighted particles by advection
// alone through the flow in x, the flow solved once outside the timing; on
// all cores and, for the cost of one thread, fewer on one; and with
// diffusion. Two maps: the rough map of bench_flow with 5 % contact (map 0)
// and the default generated fracture (map 1).
//
// Counters: lost particles, tortuosity, contact (share of closed cells).
#include <benchmark/benchmark.h>

#include "bench_fractal.h"
#include "bench_support.h"
#include "flow/Flow.h"
#include "transport/Transport.h"

using namespace quarvel;

namespace {

struct Solved {
  Matrix<double> aperture;
  double size = 0.0;  // mm
  FlowResult flow;
};

Solved Solve(Matrix<double> aperture, double size) {
  Solved s{std::move(aperture), size, {}};
  FlowOptions options;
  options.physicalSize = size;
  options.computeY = false;
  options.keepFaceFlow = true;
  Progress progress;
  s.flow = ComputeFlow(s.aperture, options, progress);
  return s;
}

const Solved& Field(int map) {
  static const Solved rough = Solve(bench::FractalAperture(1024, 0.05), 100.0);
  if (map == 0) return rough;
  static const Solved generated = [] {
    const FractureResult f = bench::DefaultFracture(1024);
    return Solve(f.aperture, f.physicalSize);
  }();
  return generated;
}

void Track(benchmark::State& st, double diffusion) {
  const Solved& s = Field(static_cast<int>(st.range(0)));
  TransportOptions options;
  options.threads = static_cast<int>(st.range(1));
  options.particles = st.range(2);
  options.physicalSize = s.size;
  options.computeY = false;
  options.diffusion = diffusion;
  TransportResult r;
  for (auto _ : st) {
    Progress progress;
    r = TrackParticles(s.aperture, s.flow, options, progress);
    benchmark::DoNotOptimize(r);
  }
  st.counters["lost"] = static_cast<double>(r.x.lost);
  st.counters["tortuosity"] = r.x.tortuosity;
  st.counters["contact"] = s.flow.contactFraction;
}

void BM_TrackAdvection(benchmark::State& st) { Track(st, 0.0); }
BENCHMARK(BM_TrackAdvection)
    ->ArgNames({"map", "threads", "particles"})
    ->Args({0, 0, 100000})
    ->Args({0, 1, 10000})
    ->Args({1, 0, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Molecular diffusion of a small solute in water.
void BM_TrackDiffusion(benchmark::State& st) { Track(st, 1e-9); }
BENCHMARK(BM_TrackDiffusion)
    ->ArgNames({"map", "threads", "particles"})
    ->Args({0, 0, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
