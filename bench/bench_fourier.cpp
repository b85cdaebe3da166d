// The 2-D transform and the generators' throughput.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/Fourier.h"
#include "random/RandomNumber.h"

using namespace quarvel;

namespace {

// The fixed seed gives the same n the same values on each call, so timings compare like with like.
// Braces evaluate left to right: the real part is drawn first.
std::vector<std::complex<double>> Spectrum(int n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<std::complex<double>> s(static_cast<size_t>(n) * n);
  for (auto& z : s) z = {u(rng), u(rng)};
  return s;
}

void BM_FastTransform(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const FastFourierOptions options{static_cast<int>(st.range(1)), st.range(2) != 0};
  const auto input = Spectrum(n);
  auto work = input;
  for (auto _ : st) {
    st.PauseTiming();
    // The transform is handed work's own storage, so the input is put back before each pass;
    // otherwise a pass would start from the previous one's result.
    std::memcpy(work.data(), input.data(), sizeof(input[0]) * input.size());
    st.ResumeTiming();
    FastFourierTransform2D(work.data(), n, n, -1, nullptr, options);
    benchmark::DoNotOptimize(work.data());
  }
}
// At 1024 the rows differ from {1024, 2, 1} in one argument each, which isolates the threads or
// the avx switch. Real time counts work done off the calling thread.
BENCHMARK(BM_FastTransform)
    ->ArgNames({"N", "threads", "avx"})
    ->Args({256, 2, 1})
    ->Args({512, 2, 1})
    ->Args({1024, 2, 1})
    ->Args({1024, 1, 1})
    ->Args({1024, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The straight transcription, for comparison.
void BM_WrittenTransform(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const auto input = Spectrum(n);
  // Values start at index 1, hence the extra element: n = 1024 needs 2 * 1048576 + 1 = 2097153
  // doubles.
  std::vector<double> buffer(2 * input.size() + 1);
  Progress state;
  const int dims[3] = {0, n, n};
  for (auto _ : st) {
    st.PauseTiming();
    std::memcpy(buffer.data() + 1, input.data(), sizeof(input[0]) * input.size());
    st.ResumeTiming();
    FourierTransformInPlace(buffer.data(), dims, 2, -1, state);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_WrittenTransform)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename G>
void BM_Next(benchmark::State& st) {
  G g;
  g.SetSeed(12345);
  double sum = 0;
  for (auto _ : st) sum += g.Next();
  benchmark::DoNotOptimize(sum);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK_TEMPLATE(BM_Next, RandomParkMiller);
BENCHMARK_TEMPLATE(BM_Next, RandomBaysDurham);
BENCHMARK_TEMPLATE(BM_Next, RandomLEcuyer);

}  // namespace
