// One direction's flow solve, setup and flow map included, on rough fractal
// maps with 5 % contact, N = 256 .. 4096; at N = 1024 also for other contact
// (where the automatic choice may move on to the algebraic multigrid) and
// with each preconditioner forced. Each case times solves on one solver that
// follow one untimed solve of the same map, as in a series; the peak covers
// all of them.
//
// The label names the preconditioner that converged.
//
// Counters: steps (conjugate-gradient iterations), h (mm), contact (share of
// closed cells), peak_MiB (the process's peak resident memory during the
// case, when the kernel lets it be reset; otherwise the peak so far).
//
// BM_FlowTensor times the transmissivity tensor of the periodic map at
// N = 1024 and, on the same map in the same iterations, the two no-flow-sides
// solves (x and y on one solver, untimed by the framework): two_solves_ms is
// their mean time and ratio the mean of tensor / two solves.
//
// BM_FlowCancelLatency times how long a solve at N = 4096 takes to return
// after a cancel that comes at a given moment of it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_fractal.h"
#include "flow/Flow.h"
#include "flow/Tensor.h"

using namespace quarvel;

namespace {

// Starts a new peak of resident memory; false when the kernel does not allow
// it. Memory the allocators kept from earlier cases goes back first, so it is
// not counted again.
bool ResetPeakMemory() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  return clear && (clear << "5").flush();
}

double PeakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

void Solve(benchmark::State& st, int n, double contact,
           FlowPreconditioner preconditioner = FlowPreconditioner::Automatic, bool bothDirections = false) {
  const Matrix<double> aperture = bench::FractalAperture(n, contact);
  FlowOptions options;
  options.computeY = bothDirections;
  options.preconditioner = preconditioner;
  ResetPeakMemory();
  FlowSolver solver(n, n);
  // One solve untimed, as in a series: the first in a process also pays for
  // its memory's first touches (bench_large_grid's whole runs include them).
  FlowResult r;
  {
    Progress progress;
    r = solver.Solve(aperture, options, progress);
  }
  for (auto _ : st) {
    Progress progress;
    r = solver.Solve(aperture, options, progress);
    benchmark::DoNotOptimize(r);
  }
  st.counters["steps"] = r.x.iterations;
  st.counters["h"] = r.x.hydraulicAperture;
  st.counters["contact"] = r.contactFraction;
  st.counters["peak_MiB"] = PeakMemoryMiB();
  st.SetLabel(r.x.solver);
}

void BM_FlowSolve(benchmark::State& st) { Solve(st, static_cast<int>(st.range(0)), 0.05); }
BENCHMARK(BM_FlowSolve)
    ->ArgName("N")
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Both directions on one solver, as the command line's --flow asks.
void BM_FlowBothDirections(benchmark::State& st) {
  Solve(st, static_cast<int>(st.range(0)), 0.05, FlowPreconditioner::Automatic, true);
}
BENCHMARK(BM_FlowBothDirections)->ArgName("N")->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// Contact in percent at N = 1024.
void BM_FlowSolveContact(benchmark::State& st) { Solve(st, 1024, st.range(0) / 100.0); }
BENCHMARK(BM_FlowSolveContact)
    ->ArgName("contact%")
    ->Arg(0)
    ->Arg(20)
    ->Arg(35)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Each preconditioner forced, at N = 1024 with 5 % contact: 0 structured, 1 algebraic.
void BM_FlowSolvePreconditioner(benchmark::State& st) {
  Solve(st, 1024, 0.05, st.range(0) == 0 ? FlowPreconditioner::Structured : FlowPreconditioner::Algebraic);
}
BENCHMARK(BM_FlowSolvePreconditioner)
    ->ArgName("algebraic")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Contact in percent, N = 1024.
void BM_FlowTensor(benchmark::State& st) {
  const int n = 1024;
  const Matrix<double> aperture = bench::FractalAperture(n, st.range(0) / 100.0);
  const FlowOptions options;
  FlowOptions both;
  both.keepCellFlow = false;
  ResetPeakMemory();
  PeriodicFlowSolver tensor(n, n);
  TransmissivityTensor t;
  {
    Progress progress;
    t = tensor.Solve(aperture, options, progress);
  }
  const double peak = PeakMemoryMiB();
  FlowSolver flow(n, n);
  {
    Progress progress;
    flow.Solve(aperture, both, progress);
  }
  using Clock = std::chrono::steady_clock;
  double tensorSeconds = 0.0, twoSeconds = 0.0;
  for (auto _ : st) {
    Progress progress;
    const Clock::time_point start = Clock::now();
    t = tensor.Solve(aperture, options, progress);
    benchmark::DoNotOptimize(t);
    const Clock::time_point end = Clock::now();
    st.PauseTiming();
    const Clock::time_point twoStart = Clock::now();
    FlowResult r = flow.Solve(aperture, both, progress);
    benchmark::DoNotOptimize(r);
    twoSeconds += std::chrono::duration<double>(Clock::now() - twoStart).count();
    tensorSeconds += std::chrono::duration<double>(end - start).count();
    st.ResumeTiming();
  }
  st.counters["steps"] = t.iterations;
  st.counters["h_major"] = t.hydraulicApertureMajor;
  st.counters["h_minor"] = t.hydraulicApertureMinor;
  st.counters["two_solves_ms"] = 1e3 * twoSeconds / static_cast<double>(st.iterations());
  st.counters["ratio"] = tensorSeconds / twoSeconds;
  st.counters["peak_MiB"] = peak;
  st.SetLabel(t.solver);
}
BENCHMARK(BM_FlowTensor)->ArgName("contact%")->Arg(5)->Arg(20)->Arg(35)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time from a cancel to the solve's return, at N = 4096 (a Ctrl-C during
// a solve): the cancel comes `at_ms` after the solve started, in the set-up
// (the map's statistics and connectivity, the conductances, the assembly,
// the multigrid's set-up) or the iterations. The time reported is that
// latency (manual time); the counter `solved` says how many solves ended
// before the cancel came.
void BM_FlowCancelLatency(benchmark::State& st) {
  const int n = 4096;
  const Matrix<double> aperture = bench::FractalAperture(n, 0.05);
  FlowSolver solver(n, n);
  using Clock = std::chrono::steady_clock;
  double worst = 0.0;
  int solved = 0;
  for (auto _ : st) {
    Progress progress;
    std::thread solve([&] {
      try {
        solver.Solve(aperture, FlowOptions{}, progress);
        ++solved;
      } catch (const CancelledError&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(st.range(0)));
    const Clock::time_point cancelled = Clock::now();
    progress.Cancel();
    solve.join();
    const double latency = std::chrono::duration<double>(Clock::now() - cancelled).count();
    worst = std::max(worst, latency);
    st.SetIterationTime(latency);
  }
  st.counters["worst_ms"] = 1e3 * worst;
  st.counters["solved"] = solved;
}
BENCHMARK(BM_FlowCancelLatency)
    ->ArgName("at_ms")
    ->Arg(50)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(1500)
    ->Arg(2500)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
