// A forward and an inverse 2-D real transform (numerics/Fft.h) against FFTW's
// own 2-D plans on the same arrays: estimated (deterministic, as the wrapper's
// batches are) and measured (what the contact solver used), each on one
// thread and on FFTW's threads. CPU time is the whole process's; on a loaded
// machine read it beside the wall time. Arguments: N (an N x N grid) and
// threads (0 = all cores).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <complex>
#include <cstddef>

#include "numerics/Fft.h"
#include "numerics/Parallel.h"

using namespace quarvel;

namespace {

struct Arrays {
  FftArray<double> real;
  FftArray<std::complex<double>> spectrum;
  explicit Arrays(int n)
      : real(AllocateFftArray<double>(static_cast<std::size_t>(n) * n)),
        spectrum(AllocateFftArray<std::complex<double>>(static_cast<std::size_t>(n) * (n / 2 + 1))) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) * n; ++i) real[i] = static_cast<double>(i % 101) * 0.01;
  }
};

void BM_Wrapper(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0)), threads = static_cast<int>(st.range(1));
  Arrays a(n);
  const RealFft2d fft(n, n);
  for (auto _ : st) {
    fft.Forward(a.real.get(), n, a.spectrum.get(), threads);
    fft.Inverse(a.spectrum.get(), a.real.get(), n, threads);
    benchmark::ClobberMemory();
  }
}

void Fftw2d(benchmark::State& st, unsigned flags) {
  const int n = static_cast<int>(st.range(0));
  const int threads = ResolveThreads(static_cast<int>(st.range(1)));
  Arrays a(n);
  fftw_init_threads();
  fftw_plan_with_nthreads(threads);
  auto* spectrum = reinterpret_cast<fftw_complex*>(a.spectrum.get());
  // Measuring overwrites the arrays: planned before they are filled again.
  fftw_plan forward = fftw_plan_dft_r2c_2d(n, n, a.real.get(), spectrum, flags);
  fftw_plan inverse = fftw_plan_dft_c2r_2d(n, n, spectrum, a.real.get(), flags);
  fftw_plan_with_nthreads(1);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n) * n; ++i) a.real[i] = static_cast<double>(i % 101) * 0.01;
  for (auto _ : st) {
    fftw_execute(forward);
    fftw_execute(inverse);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(forward);
  fftw_destroy_plan(inverse);
}

void BM_FftwEstimated(benchmark::State& st) { Fftw2d(st, FFTW_ESTIMATE); }
void BM_FftwMeasured(benchmark::State& st) { Fftw2d(st, FFTW_MEASURE); }

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "threads"})
      ->ArgsProduct({{1024, 4096}, {1, 0}})
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
}

BENCHMARK(BM_Wrapper)->Apply(Sizes);
BENCHMARK(BM_FftwEstimated)->Apply(Sizes);
BENCHMARK(BM_FftwMeasured)->Apply(Sizes);

}  // namespace
