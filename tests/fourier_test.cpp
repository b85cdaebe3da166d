/*
 * Checks the two-dimensional Fourier transform in a chain of trust. A directly summed DFT confirms
 * the written 1-based algorithm within a tolerance, and that algorithm then serves as the
 * bit-exact reference for the fast transform. The remaining tests drive TransformSpectrum through
 * inputs whose result is known from theory, then through its progress reports and its behaviour on
 * cancellation. Input spectra come from a seeded generator, so a failing case repeats with the
 * same numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/Fourier.h"
#include "engine/GenerationStages.h"

using namespace quarvel;
using Complex = std::complex<double>;

namespace {

Matrix<Complex> RandomSpectrum(int rows, int columns, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Matrix<Complex> s(rows, columns);
  // Braces fix the order of the two draws, real part first; as plain function arguments their
  // order would be unspecified and the data could differ between compilers.
  for (int i = 0; i < s.Count(); ++i) s.Data()[i] = {u(rng), u(rng)};
  return s;
}
Matrix<Complex> RandomSpectrum(int n, unsigned seed) { return RandomSpectrum(n, n, seed); }

// The reference algorithm on a 1-based buffer (what the fast transform must match).
std::vector<double> Reference(const Matrix<Complex>& s, Progress& state) {
  // Two doubles per value plus the unused element 0: a 4 x 4 spectrum needs 33. The sizes in dims
  // are 1-based too, hence the leading 0 there.
  std::vector<double> buffer(2L * s.Count() + 1);
  std::memcpy(buffer.data() + 1, s.Data(), sizeof(Complex) * s.Count());
  const int dims[3] = {0, s.Rows(), s.Columns()};
  FourierTransformInPlace(buffer.data(), dims, 2, -1, state);
  return buffer;
}

// Plain O(R^2 C^2) DFT with exponent sign -1.
Matrix<Complex> PlainDft(const Matrix<Complex>& h) {
  const int rows = h.Rows(), columns = h.Columns();
  Matrix<Complex> f(rows, columns);
  for (int u = 0; u < rows; ++u)
    for (int v = 0; v < columns; ++v) {
      Complex sum = 0;
      // The products are reduced modulo the size while still integers, which keeps the angle small
      // and the sum accurate. With 8 rows, u = 7 and r = 7 give 49 % 8 = 1, so an eighth of a turn
      // instead of 49 eighths.
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
          sum += h(r, c) * std::polar(1.0, -2 * M_PI * (static_cast<double>((u * r) % rows) / rows +
                                                        static_cast<double>((v * c) % columns) / columns));
      f(u, v) = sum;
    }
  return f;
}

}  // namespace

TEST(Fourier, WrittenAlgorithmMatchesPlainDft) {
  for (const auto& [rows, columns] : {std::pair{2, 2}, {4, 4}, {8, 8}, {16, 16}, {4, 16}, {16, 2}, {8, 32}}) {
    Progress state;
    const Matrix<Complex> s = RandomSpectrum(rows, columns, 7 + rows + 3 * columns);
    const std::vector<double> out = Reference(s, state);
    const Matrix<Complex> expected = PlainDft(s);
    // Value k sits at 2k+1 (real) and 2k+2 (imaginary) because of the 1-based buffer. The
    // tolerance grows with the number of summed terms: 4e-12 for 2 x 2, 2.56e-10 for 16 x 16.
    for (int k = 0; k < s.Count(); ++k) {
      ASSERT_NEAR(out[2 * k + 1], expected.Data()[k].real(), 1e-12 * s.Count()) << rows << "x" << columns << " " << k;
      ASSERT_NEAR(out[2 * k + 2], expected.Data()[k].imag(), 1e-12 * s.Count()) << rows << "x" << columns << " " << k;
    }
  }
}

TEST(Fourier, FastTransformIsBitIdenticalToWrittenAlgorithm) {
  // Thread count and AVX use are varied together with the shape, since neither may change a single
  // bit of the result.
  struct Case {
    int rows, columns;
    int threads;
    bool avx;
  };
  for (Case c : {Case{2, 2, 1, true}, Case{4, 4, 2, true}, Case{16, 16, 2, false}, Case{64, 64, 1, true},
                 Case{64, 64, 2, false}, Case{128, 128, 2, true}, Case{256, 256, 2, true}, Case{256, 256, 1, false},
                 // Rectangles: a strip narrower than the strip width, rows longer or shorter than columns.
                 Case{64, 16, 2, true}, Case{16, 256, 2, true}, Case{256, 64, 1, false}, Case{32, 128, 2, false},
                 Case{2, 64, 1, true}}) {
    Progress state;
    Matrix<Complex> s = RandomSpectrum(c.rows, c.columns, 1000 + c.rows + 7 * c.columns);
    // Taken before the fast transform, which overwrites s in place.
    const std::vector<double> expected = Reference(s, state);
    ASSERT_TRUE(FastFourierTransform2D(s.Data(), c.rows, c.columns, -1, &state, {c.threads, c.avx}));
    // Compares bytes, not values, so even a zero of the other sign fails.
    ASSERT_EQ(std::memcmp(s.Data(), expected.data() + 1, sizeof(Complex) * s.Count()), 0)
        << c.rows << "x" << c.columns << " threads=" << c.threads << " avx=" << c.avx;
  }
}

TEST(Fourier, ImpulsesTransformToPlaneWaves) {
  const int n = 64;
  Progress state;
  // A fresh Progress stands at stage -1; the stage count at the end needs this start.
  state.SetStage(0);
  for (int which = 0; which < 3; ++which) {
    Matrix<Complex> s(n, n);
    if (which == 0) s(0, 0) = 1;
    if (which == 1) s(0, 1) = 1;
    if (which == 2) s(1, 0) = 1;
    TransformSpectrum(s, state);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        // An impulse one step along an axis yields a wave along that axis only, and one at the
        // origin yields the constant 1. For which = 1 and c = 16 the angle is a quarter turn, so
        // the expected value is -i.
        const int t = which == 1 ? c : which == 2 ? r : 0;
        ASSERT_NEAR(s(r, c).real(), std::cos(2 * M_PI * t / n), 1e-13) << which;
        ASSERT_NEAR(s(r, c).imag(), -std::sin(2 * M_PI * t / n), 1e-13) << which;
      }
  }
  EXPECT_EQ(state.Stage(), 6);  // two stages per call, from 0
}

TEST(Fourier, HermitianInputGivesRealOutput) {
  const int n = 32;
  Matrix<Complex> s = RandomSpectrum(n, 3);
  // Each point writes its conjugate to its mirror, e.g. (1, 2) to (31, 30). Visiting the mirror
  // later writes the same value back, so working in place does no harm. The modulo keeps index 0
  // on itself.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) s((n - r) % n, (n - c) % n) = std::conj(s(r, c));
  // These four points are their own mirrors, so the loop above merely conjugated them. Symmetry
  // requires them to be real.
  for (auto [r, c] : {std::pair{0, 0}, {n / 2, 0}, {0, n / 2}, {n / 2, n / 2}}) s(r, c) = s(r, c).real();
  Progress state;
  TransformSpectrum(s, state);
  for (int k = 0; k < n * n; ++k) ASSERT_NEAR(s.Data()[k].imag(), 0.0, 1e-12);
}

TEST(Fourier, TransformingTwiceMirrorsThroughTheOrigin) {
  const int n = 16;
  const Matrix<Complex> original = RandomSpectrum(n, 11);
  Matrix<Complex> s = original;
  Progress state;
  TransformSpectrum(s, state);
  TransformSpectrum(s, state);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      // Both passes use the same exponent sign and no scaling, so the input returns mirrored and
      // multiplied by the number of points, here 256.
      const Complex expected = double(n * n) * original((n - r) % n, (n - c) % n);
      ASSERT_NEAR(std::abs(s(r, c) - expected), 0.0, 1e-11);
    }
}

TEST(Fourier, ProgressFractionsAtN64) {
  const int n = 64;
  // The reference transform reports (2k+1)/(4N) in the row pass and
  // 0.5 + (2kN+1)/(4N^2) in the column pass.
  Progress state;
  std::vector<double> seen;
  state.observer = [&](double f) { seen.push_back(f); };
  Reference(RandomSpectrum(n, 1), state);
  ASSERT_EQ(seen.size(), 2u * n);
  for (int k = 0; k < n; ++k) {
    // The row pass runs from 1/256 to 127/256, and the column pass then starts just above one
    // half.
    EXPECT_DOUBLE_EQ(seen[k], (2.0 * k + 1) / (4.0 * n));
    EXPECT_DOUBLE_EQ(seen[n + k], 0.5 + (2.0 * k * n + 1) / (4.0 * n * n));
  }

  // TransformSpectrum: copy-in 0..63/64 in stage 0, transform in stage 1,
  // extraction 0..63/64 in stage 2; every value within its stage rises.
  Progress ts;
  ts.SetStage(0);
  std::vector<std::pair<double, int>> events;
  ts.observer = [&](double f) { events.emplace_back(f, ts.Stage()); };
  Matrix<Complex> s = RandomSpectrum(n, 2);
  TransformSpectrum(s, ts);
  std::vector<double> copyIn, transform, copyOut;
  int stageChanges = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    // Exactly two changes also show that no stage is returned to once left.
    if (i > 0 && events[i].second != events[i - 1].second) ++stageChanges;
    (events[i].second == 0 ? copyIn : events[i].second == 1 ? transform : copyOut).push_back(events[i].first);
  }
  EXPECT_EQ(stageChanges, 2);
  ASSERT_EQ(copyIn.size(), size_t(n));
  ASSERT_EQ(copyOut.size(), size_t(n));
  for (int r = 0; r < n; ++r) {
    // Exact comparison is sound here, as r/64 has an exact double representation.
    EXPECT_EQ(copyIn[r], double(r) / n);
    EXPECT_EQ(copyOut[r], double(r) / n);
  }
  ASSERT_FALSE(transform.empty());
  for (size_t i = 1; i < transform.size(); ++i) EXPECT_GT(transform[i], transform[i - 1]);
  EXPECT_GT(transform.front(), 0.0);
  EXPECT_LT(transform.back(), 1.0);
}

TEST(Fourier, CancellationAtEachPhase) {
  const int n = 64;
  const Matrix<Complex> original = RandomSpectrum(n, 5);
  // Cancel when the given stage is current and its fraction passes 0.3 (the
  // first report of a stage is skipped).
  for (int cancelStage : {0, 1, 2}) {
    Progress state;
    state.SetStage(0);
    int lastStage = 0;
    int updatesAfterCancel = 0;
    state.observer = [&](double f) {
      const int stage = state.Stage();
      const bool stageChange = stage != lastStage;
      lastStage = stage;
      // Counted before the cancel below, so the report that triggers it is not included. In the
      // copy-in stage that is row 20, as 19/64 is still under 0.3 and 20/64 is 0.3125.
      if (state.Cancelled()) ++updatesAfterCancel;
      if (!stageChange && stage == cancelStage && f > 0.3) state.Cancel();
    };
    Matrix<Complex> s = original;
    TransformSpectrum(s, state);
    if (cancelStage == 0) {
      EXPECT_EQ(std::memcmp(s.Data(), original.Data(), sizeof(Complex) * n * n), 0) << "copy-in leaves it unchanged";
      EXPECT_EQ(lastStage, 0) << "no later stage entered";
    } else {
      // A cancelled transform still enters the extraction stage, so stage 2 is the last one seen
      // for either later cancel.
      EXPECT_EQ(lastStage, 2);
    }
    // Transform cancelled: one more stage (extraction) and its first row check.
    EXPECT_LE(updatesAfterCancel, cancelStage == 1 ? 2 : 0) << cancelStage;
  }
}
