// Closure steps on a self-affine aperture map (roughness down to the cell, as
// the generator makes): a cold step (from nothing) and warm steps (from the
// solution at half the stress; from those at a quarter and a half,
// extrapolated) at N = 1024 near 1 % and 20 % contact, the growth of a warm
// step from N = 256 to 2048, and the warm step at N = 1024 and 20 MPa with a
// hardness that makes a few percent of the cells yield, beside the elastic
// one (its cost should stay within 1.5 times the elastic step's). Times are
// of the step alone, read from the step callbacks; counters: solver
// iterations of the step, time per iteration, contact fraction (and plastic
// fraction), CPU time of the step over all threads. Run with
// --benchmark_repetitions=5 (the default here) for medians.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <vector>

#include "contact/Closure.h"

using namespace quarvel;

namespace {

constexpr double kSize = 100.0;     // mm
constexpr double kDeviation = 0.1;  // mm, standard deviation of the map at N = 1024
constexpr double kHurst = 0.8;

// A phase per wave vector, the same at every N.
double Phase(int kx, int ky) {
  std::uint64_t z = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(kx)) << 32) ^
                    static_cast<std::uint32_t>(ky) ^ 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return 2.0 * std::numbers::pi * static_cast<double>(z >> 11) / 9007199254740992.0;
}

// Random-phase cosines with amplitude |k|^-(1 + H) for every wave vector up
// to the grid's Nyquist; the same amplitudes at every N, scaled once so that
// the map at N = 1024 has the set standard deviation. Minimum moved to 0.
Matrix<double> SelfAffineMap(int n) {
  const int half = n / 2 + 1;
  fftw_complex* spectrum = fftw_alloc_complex(static_cast<size_t>(n) * half);
  Matrix<double> map(n, n);
  fftw_plan plan = fftw_plan_dft_c2r_2d(n, n, spectrum, map.Data(), FFTW_ESTIMATE);
  double power1024 = 0.0;
  for (int r = 0; r < n; ++r) {
    const int ky = r <= n / 2 ? r : r - n;
    for (int kx = 0; kx < half; ++kx) {
      const double k = std::hypot(kx, ky);
      const bool inside = k >= 1.0 && kx < n / 2 && std::abs(ky) < n / 2;
      const double amplitude = inside ? std::pow(k, -(1.0 + kHurst)) : 0.0;
      // Column 0 holds both +-ky: one phase for the pair keeps it Hermitian.
      const double phase = (kx == 0 && ky < 0) ? -Phase(0, -ky) : Phase(kx, ky);
      spectrum[static_cast<long>(r) * half + kx][0] = amplitude * std::cos(phase);
      spectrum[static_cast<long>(r) * half + kx][1] = amplitude * std::sin(phase);
    }
  }
  for (int ky = -511; ky <= 511; ++ky)
    for (int kx = -511; kx <= 511; ++kx) {
      const double k = std::hypot(kx, ky);
      if (k >= 1.0) power1024 += std::pow(k, -2.0 * (1.0 + kHurst));
    }
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  fftw_free(spectrum);
  map.Scale(kDeviation / std::sqrt(power1024));
  map.Shift(map.Minimum());
  return map;
}

const Matrix<double>& Map(int n) {
  static std::map<int, Matrix<double>> maps;
  auto it = maps.find(n);
  if (it == maps.end()) it = maps.emplace(n, SelfAffineMap(n)).first;
  return it->second;
}

// CPU seconds of the whole process (all threads).
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Times the last of `stresses`, from the step before it (or from the call for
// a single stress) to its callback.
void TimeLastStep(benchmark::State& st, int n, const std::vector<double>& stresses,
                  std::optional<double> hardness = {}) {
  const Matrix<double>& map = Map(n);
  ClosureOptions options;
  options.physicalSize = kSize;
  options.hardness = hardness;
  {
    Progress plan;  // the transforms' plans for this size, once, untimed
    ComputeClosure(map, {0.0}, options, plan);
  }
  int iterations = 0;
  double contact = 0.0, plastic = 0.0, seconds = 0.0, cpu = 0.0;
  for (auto _ : st) {
    Progress progress;
    auto mark = std::chrono::steady_clock::now();
    double cpuMark = ProcessCpuSeconds();
    ComputeClosure(map, stresses, options, progress, [&](const ClosureStep& step) {
      const auto now = std::chrono::steady_clock::now();
      const double cpuNow = ProcessCpuSeconds();
      seconds = std::chrono::duration<double>(now - mark).count();
      cpu = cpuNow - cpuMark;
      mark = now;
      cpuMark = cpuNow;
      iterations = step.iterations;
      contact = step.contactFraction;
      plastic = step.plasticFraction;
    });
    st.SetIterationTime(seconds);
  }
  st.counters["iterations"] = iterations;
  st.counters["ms_per_iteration"] = iterations > 0 ? 1e3 * seconds / iterations : 0.0;
  st.counters["contact"] = contact;
  if (hardness) st.counters["plastic"] = plastic;
  st.counters["cpu_ms"] = 1e3 * cpu;  // the step's CPU time over all threads
}

// Stress near 1 % (5 MPa) and 20 % (80 MPa) contact at N = 1024.
void BM_ColdStep(benchmark::State& st) {
  const double stress = static_cast<double>(st.range(1));
  TimeLastStep(st, static_cast<int>(st.range(0)), {stress});
}

void BM_WarmStep(benchmark::State& st) {
  const double stress = static_cast<double>(st.range(1));
  TimeLastStep(st, static_cast<int>(st.range(0)), {stress / 2, stress});
}

void BM_WarmStepExtrapolated(benchmark::State& st) {
  const double stress = static_cast<double>(st.range(1));
  TimeLastStep(st, static_cast<int>(st.range(0)), {stress / 4, stress / 2, stress});
}

// Hardness in MPa as the third argument.
void BM_WarmStepHardness(benchmark::State& st) {
  const double stress = static_cast<double>(st.range(1));
  TimeLastStep(st, static_cast<int>(st.range(0)), {stress / 2, stress}, static_cast<double>(st.range(2)) / 1000.0);
}

void Timing(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

void Configure(benchmark::internal::Benchmark* b) { b->ArgNames({"N", "MPa"})->Apply(Timing); }

BENCHMARK(BM_ColdStep)->Apply(Configure)->Args({1024, 5})->Args({1024, 80});
BENCHMARK(BM_WarmStep)->Apply(Configure)->Args({1024, 5})->Args({1024, 80});
BENCHMARK(BM_WarmStepExtrapolated)->Apply(Configure)->Args({1024, 5})->Args({1024, 80});
// Growth with N: the same warm step, 10 -> 20 MPa.
BENCHMARK(BM_WarmStep)->Apply(Configure)->ArgsProduct({{256, 512, 1024, 2048}, {20}});
// Against BM_WarmStep/N:1024/MPa:20: about 2.6 % of the cells yield at 0.5 GPa.
BENCHMARK(BM_WarmStepHardness)->ArgNames({"N", "MPa", "H_MPa"})->Apply(Timing)->Args({1024, 20, 500});

}  // namespace
