// A grid reduced to the 3-D view's 512 x 512 points by block means, with
// its extremes: what the view's worker does per surface before drawing.
#include <benchmark/benchmark.h>

#include <cmath>

#include "pixels/Decimate.h"

using namespace quarvel;

namespace {

void BM_Decimate(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  Matrix<double> grid(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) grid(r, c) = std::sin(r * 0.001) * std::cos(c * 0.002);
  for (auto _ : st) benchmark::DoNotOptimize(Decimate(grid, kDisplayVertices).values.Data());
  st.counters["cells/s"] = benchmark::Counter(static_cast<double>(n) * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Decimate)->ArgName("n")->Arg(1024)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
