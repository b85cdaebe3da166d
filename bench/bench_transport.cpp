// Particle tracking at 1024 x 1024 on the default generated fracture:
// flux-weighted particles by advection alone through the flow in x (the
// flow solved once, outside the timing), on all cores and, for the cost of
// one thread, fewer on one; and with diffusion.
//
// Counters: lost particles, tortuosity, contact (share of closed cells).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "flow/Flow.h"
#include "transport/Transport.h"

using namespace quarvel;

namespace {

struct Solved {
  FractureResult fracture;
  FlowResult flow;
};

const Solved& Field() {
  static const Solved s = [] {
    Solved s{bench::DefaultFracture(1024), {}};
    FlowOptions options;
    options.physicalSize = s.fracture.physicalSize;
    options.computeY = false;
    options.keepFaceFlow = true;
    Progress progress;
    s.flow = ComputeFlow(s.fracture.aperture, options, progress);
    return s;
  }();
  return s;
}

void Track(benchmark::State& st, double diffusion) {
  const long particles = st.range(1);
  const Solved& s = Field();
  TransportOptions options;
  options.particles = particles;
  options.threads = static_cast<int>(st.range(0));
  options.physicalSize = s.fracture.physicalSize;
  options.computeY = false;
  options.diffusion = diffusion;
  TransportResult r;
  for (auto _ : st) {
    Progress progress;
    r = TrackParticles(s.fracture.aperture, s.flow, options, progress);
    benchmark::DoNotOptimize(r);
  }
  st.counters["lost"] = static_cast<double>(r.x.lost);
  st.counters["tortuosity"] = r.x.tortuosity;
  st.counters["contact"] = s.flow.contactFraction;
}

void BM_TrackAdvection(benchmark::State& st) { Track(st, 0.0); }
BENCHMARK(BM_TrackAdvection)
    ->ArgNames({"threads", "particles"})
    ->Args({0, 100000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Molecular diffusion of a small solute in water.
void BM_TrackDiffusion(benchmark::State& st) { Track(st, 1e-9); }
BENCHMARK(BM_TrackDiffusion)
    ->ArgNames({"threads", "particles"})
    ->Args({0, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const FlowSession session;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
