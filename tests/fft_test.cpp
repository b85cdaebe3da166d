// numerics/Fft.h against known answers (a naive DFT, single cosines), and its
// promise: the same bits for every thread count, layout, run and neighbour.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "numerics/FixedBlocks.h"
#include "numerics/Fft.h"

using namespace quarvel;

namespace {

using Complex = std::complex<double>;
constexpr long double kTwoPiL = 6.283185307179586476925286766559L;

struct Shape {
  int rows, columns;
};

std::string Name(const Shape& s) { return std::to_string(s.rows) + "x" + std::to_string(s.columns); }

std::vector<double> Random(const Shape& s, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> z(static_cast<size_t>(s.rows) * s.columns);
  for (double& v : z) v = uniform(random);
  return z;
}

// The half spectrum by the definition, in long double, from tables of the
// roots of unity indexed by products of indices modulo the length (exact).
std::vector<std::complex<long double>> NaiveForward(const std::vector<double>& z, const Shape& s) {
  const int half = s.columns / 2 + 1;
  auto roots = [](int n) {
    std::vector<std::complex<long double>> w(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) w[static_cast<size_t>(k)] = std::polar(1.0L, -kTwoPiL * k / n);
    return w;
  };
  const auto wr = roots(s.rows), wc = roots(s.columns);
  std::vector<std::complex<long double>> f(static_cast<size_t>(s.rows) * half);
  for (int ky = 0; ky < s.rows; ++ky)
    for (int kx = 0; kx < half; ++kx) {
      std::complex<long double> sum = 0;
      for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.columns; ++c)
          sum += static_cast<long double>(z[static_cast<size_t>(r) * s.columns + c]) *
                 wr[static_cast<size_t>((static_cast<long>(ky) * r) % s.rows)] *
                 wc[static_cast<size_t>((static_cast<long>(kx) * c) % s.columns)];
      f[static_cast<size_t>(ky) * half + kx] = sum;
    }
  return f;
}

double Norm2(const std::vector<double>& z) {
  double s = 0;
  for (double v : z) s += v * v;
  return std::sqrt(s);
}

// Rounding of a transform grows with log2 of its length: a few 1e-16 of the
// input's 2-norm per mode (tenfold margin here).
double Tolerance(const Shape& s, double norm) { return 1e-15 * (2 + std::log2(double(s.rows) * s.columns)) * norm; }

std::vector<Complex> Forward(const RealFft2d& fft, const std::vector<double>& z, int threads) {
  std::vector<Complex> f(static_cast<size_t>(fft.Rows()) * fft.HalfColumns());
  fft.Forward(z.data(), fft.Columns(), f.data(), threads);
  return f;
}

std::vector<double> Inverse(const RealFft2d& fft, std::vector<Complex> f, int threads) {
  std::vector<double> z(static_cast<size_t>(fft.Rows()) * fft.Columns());
  fft.Inverse(f.data(), z.data(), fft.Columns(), threads);
  return z;
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Odd, even and rectangular shapes; single rows and columns; rows that leave
// a part-filled last batch of rows (8 a batch) and columns that leave one of
// columns (12 a batch of the half spectrum).
const std::vector<Shape> kShapes = {{1, 1},  {1, 2},  {1, 7},   {6, 1},  {2, 2},   {3, 5},  {8, 8},  {7, 12},
                                    {16, 9}, {9, 16}, {13, 13}, {20, 33}, {33, 20}, {64, 48}, {3, 100}, {100, 3}};

class FftShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(FftShapes, ForwardMatchesANaiveDftAndInverseUndoesIt) {
  const Shape s = GetParam();
  const std::vector<double> z = Random(s, 17u + static_cast<unsigned>(s.rows * 1000 + s.columns));
  const RealFft2d fft(s.rows, s.columns);
  ASSERT_EQ(fft.HalfColumns(), s.columns / 2 + 1);
  const std::vector<Complex> f = Forward(fft, z, 0);
  const std::vector<std::complex<long double>> naive = NaiveForward(z, s);
  const double tolerance = Tolerance(s, Norm2(z));
  for (size_t i = 0; i < f.size(); ++i) {
    ASSERT_NEAR(f[i].real(), static_cast<double>(naive[i].real()), tolerance) << "mode " << i;
    ASSERT_NEAR(f[i].imag(), static_cast<double>(naive[i].imag()), tolerance) << "mode " << i;
  }
  // Unnormalised both ways: back to rows * columns times the grid.
  const std::vector<double> back = Inverse(fft, f, 0);
  const double n = double(s.rows) * s.columns;
  for (size_t i = 0; i < z.size(); ++i) ASSERT_NEAR(back[i] / n, z[i], Tolerance(s, 1.0)) << "cell " << i;  // |z| <= 1
}

INSTANTIATE_TEST_SUITE_P(Shapes, FftShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return Name(info.param); });

TEST(Fft, ACosineHasTwoModesOfKnownAmplitudeAndPhase) {
  // A cos(2 pi (kx c / C + ky r / R) + phi) has (R C A / 2) exp(i phi) at
  // (ky, kx) and nothing else in the half plane (0 < kx < C / 2); a constant
  // only the mean. Inverse of the one mode gives the cosine back.
  struct Case {
    int rows, columns, kx, ky;
    double amplitude, phase;
  };
  const std::vector<Case> cases = {{16, 16, 3, 5, 1.5, 0.3}, {15, 22, 4, -2, 0.7, -1.1}, {1, 9, 2, 0, 2.0, 0.5},
                                   {40, 24, 1, 19, 1.0, 2.0}, {7, 3, 1, 3, 0.25, 0.0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.rows) + "x" + std::to_string(k.columns) + " mode " + std::to_string(k.kx) + "," +
                 std::to_string(k.ky));
    const RealFft2d fft(k.rows, k.columns);
    std::vector<double> z(static_cast<size_t>(k.rows) * k.columns);
    for (int r = 0; r < k.rows; ++r)
      for (int c = 0; c < k.columns; ++c)
        z[static_cast<size_t>(r) * k.columns + c] =
            k.amplitude * std::cos(static_cast<double>(kTwoPiL) * (double(k.kx) * c / k.columns + double(k.ky) * r / k.rows) +
                                   k.phase);
    const std::vector<Complex> f = Forward(fft, z, 0);
    const int row = (k.ky % k.rows + k.rows) % k.rows;
    const double n = double(k.rows) * k.columns;
    for (int ky = 0; ky < k.rows; ++ky)
      for (int kx = 0; kx < fft.HalfColumns(); ++kx) {
        const Complex expected = (ky == row && kx == k.kx) ? std::polar(n * k.amplitude / 2, k.phase) : Complex(0, 0);
        const Complex got = f[static_cast<size_t>(ky) * fft.HalfColumns() + kx];
        ASSERT_NEAR(got.real(), expected.real(), 1e-12 * n) << ky << "," << kx;
        ASSERT_NEAR(got.imag(), expected.imag(), 1e-12 * n) << ky << "," << kx;
      }
    std::vector<Complex> one(f.size(), Complex(0, 0));
    one[static_cast<size_t>(row) * fft.HalfColumns() + k.kx] = std::polar(k.amplitude / 2, k.phase);
    const std::vector<double> back = Inverse(fft, one, 0);
    for (size_t i = 0; i < z.size(); ++i) ASSERT_NEAR(back[i], z[i], 1e-13) << "cell " << i;
  }
}

// Large enough that every thread count up to 4 splits both passes; rows and
// half columns leave part-filled last batches.
const Shape kSplit = {601, 522};

TEST(FftBits, TheSameForEveryThreadCountAndEveryCall) {
  const RealFft2d fft(kSplit.rows, kSplit.columns);
  const std::vector<double> z = Random(kSplit, 5);
  const std::vector<Complex> f = Forward(fft, z, 1);
  const std::vector<double> back = Inverse(fft, f, 1);
  for (int threads : {1, 2, 3, 4, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    for (int call = 0; call < 2; ++call) {
      EXPECT_TRUE(SameBits(Forward(fft, z, threads), f));
      EXPECT_TRUE(SameBits(Inverse(fft, f, threads), back));
    }
  }
  // Another object of the same shape, as a later caller makes it.
  EXPECT_TRUE(SameBits(Forward(RealFft2d(kSplit.rows, kSplit.columns), z, 3), f));
}

TEST(FftBits, TheSameInEveryLayout) {
  // Contiguous, padded rows, and FFTW's in-place layout: the same bits, and
  // Forward leaves a separate input as it was.
  const Shape s = {45, 71};
  const RealFft2d fft(s.rows, s.columns);
  const int half = fft.HalfColumns();
  const std::vector<double> z = Random(s, 9);
  const std::vector<double> kept = z;
  const std::vector<Complex> f = Forward(fft, z, 2);
  EXPECT_TRUE(SameBits(z, kept));
  const std::vector<double> back = Inverse(fft, f, 2);

  for (std::ptrdiff_t stride : {std::ptrdiff_t{71}, std::ptrdiff_t{75}, std::ptrdiff_t{2 * half}}) {
    SCOPED_TRACE("stride " + std::to_string(stride));
    const bool inPlace = stride == 2 * half;
    std::vector<Complex> spectrum(static_cast<size_t>(s.rows) * half);
    std::vector<double> padded(static_cast<size_t>(s.rows) * stride, -7.0);
    double* real = inPlace ? reinterpret_cast<double*>(spectrum.data()) : padded.data();
    for (int r = 0; r < s.rows; ++r)
      std::memcpy(real + r * stride, z.data() + static_cast<size_t>(r) * s.columns, s.columns * sizeof(double));
    fft.Forward(real, stride, spectrum.data(), 3);
    EXPECT_TRUE(SameBits(spectrum, f));
    fft.Inverse(spectrum.data(), real, stride, 3);
    for (int r = 0; r < s.rows; ++r) {
      ASSERT_EQ(std::memcmp(real + r * stride, back.data() + static_cast<size_t>(r) * s.columns,
                            s.columns * sizeof(double)),
                0)
          << "row " << r;
      if (!inPlace) {  // the padding is not written
        for (std::ptrdiff_t c = s.columns; c < stride; ++c) ASSERT_EQ(real[r * stride + c], -7.0);
      }
    }
  }
}

TEST(FftBits, ConcurrentCallsGiveWhatCallsOneAtATimeGive) {
  // Shapes never planned before in this process, planned and run from four
  // threads at once, each with helpers of its own.
  const std::vector<Shape> shapes = {{257, 130}, {96, 301}, {130, 257}, {77, 77}};
  std::vector<std::vector<double>> inputs;
  for (size_t k = 0; k < shapes.size(); ++k) inputs.push_back(Random(shapes[k], 100 + static_cast<unsigned>(k)));
  std::vector<std::vector<Complex>> spectra(shapes.size());
  std::vector<std::vector<double>> backs(shapes.size());
  std::vector<std::thread> workers;
  for (size_t k = 0; k < shapes.size(); ++k)
    workers.emplace_back([&, k] {
      for (int round = 0; round < 3; ++round) {
        const RealFft2d fft(shapes[k].rows, shapes[k].columns);
        spectra[k] = Forward(fft, inputs[k], 2);
        backs[k] = Inverse(fft, spectra[k], 2);
      }
    });
  for (std::thread& t : workers) t.join();
  for (size_t k = 0; k < shapes.size(); ++k) {
    SCOPED_TRACE(Name(shapes[k]));
    const RealFft2d fft(shapes[k].rows, shapes[k].columns);
    const std::vector<Complex> alone = Forward(fft, inputs[k], 1);
    EXPECT_TRUE(SameBits(spectra[k], alone));
    EXPECT_TRUE(SameBits(backs[k], Inverse(fft, alone, 1)));
  }
}

TEST(FftBits, PlansMadeAgainAfterManyOtherShapesGiveTheSameBits) {
  // More shapes than are kept: the first is planned afresh on its return.
  const Shape first = {31, 40};
  const std::vector<double> z = Random(first, 3);
  const std::vector<Complex> before = Forward(RealFft2d(first.rows, first.columns), z, 1);
  for (int k = 0; k < 40; ++k) {
    const RealFft2d other(2 + k, 3 + 2 * k);
    Forward(other, Random({2 + k, 3 + 2 * k}, 1), 1);
  }
  EXPECT_TRUE(SameBits(Forward(RealFft2d(first.rows, first.columns), z, 1), before));
}

TEST(Fft, BadShapesAndLayoutsAreRefused) {
  for (const Shape& bad : std::vector<Shape>{{0, 4}, {4, 0}, {-1, 8}, {8, -3}})
    EXPECT_THROW(RealFft2d(bad.rows, bad.columns), std::invalid_argument) << Name(bad);

  const RealFft2d fft(6, 10);  // half 6, in-place stride 12
  std::vector<Complex> spectrum(6 * 6 + 1);
  std::vector<double> real(6 * 12);
  auto* shared = reinterpret_cast<double*>(spectrum.data());
  auto* misaligned = reinterpret_cast<Complex*>(reinterpret_cast<char*>(spectrum.data()) + 8);
  struct BadCall {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<BadCall> calls = {
      {"short stride", [&] { fft.Forward(real.data(), 9, spectrum.data()); }},
      {"short stride (inverse)", [&] { fft.Inverse(spectrum.data(), real.data(), 9); }},
      {"null input", [&] { fft.Forward(nullptr, 10, spectrum.data()); }},
      {"null output", [&] { fft.Inverse(spectrum.data(), nullptr, 10); }},
      {"spectrum not 16-byte aligned", [&] { fft.Forward(real.data(), 10, misaligned); }},
      {"overlap other than in place", [&] { fft.Forward(shared, 10, spectrum.data()); }},
      {"overlap other than in place (inverse)", [&] { fft.Inverse(spectrum.data(), shared + 2, 12); }},
  };
  for (const BadCall& bad : calls) EXPECT_THROW(bad.call(), std::invalid_argument) << bad.what;
  EXPECT_NO_THROW(fft.Forward(shared, 12, spectrum.data()));  // the in-place layout itself
}

TEST(FftArray, IsAlignedForSimd) {
  for (size_t count : {size_t{1}, size_t{3}, size_t{1000}, size_t{300000}}) {
    const FftArray<double> a = AllocateFftArray<double>(count);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % 64, 0u) << count;
    a[count - 1] = 1.0;  // the whole block is usable
  }
  EXPECT_THROW(AllocateFftArray<Complex>(static_cast<size_t>(-1) / 8), std::bad_alloc);
}

TEST(FixedBlocks, CoverTheRangeAndSumTheSameForEveryThreadCount) {
  struct Case {
    long begin, end, maxBlocks, expectedCount;
  };
  const std::vector<Case> cases = {{0, 100, 16, 16}, {5, 12, 16, 7}, {0, 0, 4, 1}, {-3, 1000, 7, 7}, {0, 1, 1, 1}};
  for (const Case& k : cases) {
    const FixedBlocks blocks(k.begin, k.end, k.maxBlocks);
    ASSERT_EQ(blocks.Count(), k.expectedCount);
    EXPECT_EQ(blocks.First(0), k.begin);
    EXPECT_EQ(blocks.Last(blocks.Count() - 1), std::max(k.begin, k.end));
    for (long b = 0; b + 1 < blocks.Count(); ++b) EXPECT_EQ(blocks.Last(b), blocks.First(b + 1));
  }
  // Values whose sum depends on the grouping; per-block sums added in order.
  std::vector<double> values(10000);
  std::mt19937_64 random(4);
  for (double& v : values) v = std::ldexp(double(random() >> 11), int(random() % 60) - 30);
  const FixedBlocks blocks(0, static_cast<long>(values.size()), 13);
  auto sum = [&](int threads) {
    std::vector<double> partial(static_cast<size_t>(blocks.Count()), 0.0);
    std::vector<int> visits(static_cast<size_t>(blocks.Count()), 0);
    blocks.ForEach(threads, [&](long b, long first, long last, int) {
      ++visits[static_cast<size_t>(b)];
      for (long i = first; i < last; ++i) partial[static_cast<size_t>(b)] += values[static_cast<size_t>(i)];
    });
    for (int v : visits) EXPECT_EQ(v, 1);
    double total = 0;
    for (double p : partial) total += p;
    return total;
  };
  const double one = sum(1);
  for (int threads : {2, 3, 4, 16}) {
    const double many = sum(threads);
    EXPECT_EQ(std::memcmp(&many, &one, sizeof one), 0) << threads << " threads";
  }
}

}  // namespace
