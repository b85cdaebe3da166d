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
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_fractal.h"
#include "flow/Flow.h"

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const FlowSession session;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
