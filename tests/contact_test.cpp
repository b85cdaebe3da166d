#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contact/Closure.h"

using namespace quarvel;

namespace {

constexpr double kPi = std::numbers::pi;

// Sum of random-phase cosines over the wave vectors 1 <= |k| <= kMax (cycles
// per sample), amplitude |k|^-(1 + hurst): a self-affine map, scaled to the
// given standard deviation and moved to minimum 0.
Matrix<double> RoughMap(int n, double deviation, unsigned seed, int kMax = 12, double hurst = 0.8) {
  std::mt19937 random(seed);
  Matrix<double> map(n, n);
  std::fill(map.Data(), map.Data() + map.Count(), 0.0);
  for (int ky = 0; ky <= kMax; ++ky)
    for (int kx = -kMax; kx <= kMax; ++kx) {
      const double k = std::hypot(kx, ky);
      if (k < 1 || k > kMax || (ky == 0 && kx < 0)) continue;  // one of each +-k pair
      const double amplitude = std::pow(k, -(1 + hurst));
      const double phase = 2 * kPi * (random() / 4294967296.0);
      for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) map(r, c) += amplitude * std::cos(2 * kPi * (kx * c + ky * r) / n + phase);
    }
  map.Shift(map.Mean());
  const double scale = deviation / map.StandardDeviation(0.0);
  map.Scale(scale);
  map.Shift(map.Minimum());
  return map;
}

ClosureOptions ContactOnly() { return ClosureOptions{}; }

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameBits(const Matrix<double>& a, const Matrix<double>& b) {
  return a.Rows() == b.Rows() && a.Columns() == b.Columns() &&
         std::memcmp(a.Data(), b.Data(), static_cast<size_t>(a.Count()) * sizeof(double)) == 0;
}

// Every figure and map of every step, to the last bit.
void ExpectSameBits(const std::vector<ClosureStep>& got, const std::vector<ClosureStep>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    const ClosureStep &a = got[k], &b = expected[k];
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_TRUE(SameBits(a.contactFraction, b.contactFraction)) << a.contactFraction << " " << b.contactFraction;
    EXPECT_TRUE(SameBits(a.meanAperture, b.meanAperture)) << a.meanAperture << " " << b.meanAperture;
    EXPECT_TRUE(SameBits(a.normalClosure, b.normalClosure)) << a.normalClosure << " " << b.normalClosure;
    EXPECT_TRUE(SameBits(a.plasticFraction, b.plasticFraction)) << a.plasticFraction << " " << b.plasticFraction;
    EXPECT_TRUE(SameBits(a.relativeError, b.relativeError)) << a.relativeError << " " << b.relativeError;
    EXPECT_TRUE(SameBits(a.hydraulicApertureX, b.hydraulicApertureX)) << a.hydraulicApertureX;
    EXPECT_TRUE(SameBits(a.hydraulicApertureY, b.hydraulicApertureY)) << a.hydraulicApertureY;
    EXPECT_TRUE(SameBits(a.aperture, b.aperture));
    EXPECT_TRUE(SameBits(a.pressure, b.pressure));
  }
}

// ---------------------------------------------------------------------------
// One sinusoid across the sample: g = D (1 - cos(2 pi s / lambda)), s the
// distance along the wave vector. Westergaard's periodic solution, with
// S = stress / p* and p* = pi E* D / lambda:
//   contact fraction (2 / pi) asin(sqrt(S)), full contact from S = 1;
//   approach delta = D S (1 - ln S) (D for S >= 1): the gap vanishes at the
//     centre of the contact, so delta = u(0) = -(2 / (pi E*)) integral of
//     p(s) ln|2 sin(pi s / lambda)| ds (the periodic line-load Green's
//     function); with Westergaard's pressure, substituting
//     sin(pi s / lambda) = sqrt(S) sin(phi), this integrates in closed form;
//   mean gap D - delta, since the displacement has zero mean.
// The discretisation error of delta is a few 1e-6 D with 512 cells per
// wavelength and falls about fourfold per halving of the cell: the bound is
// 2e-5 D at 512 cells, scaled by the square of the cell size.

struct WaveCase {
  const char* name;
  int rows, columns;
  int kx, ky;           // cycles across the sample along columns and rows
  double physicalSize;  // mm, along columns
  double youngModulus, poissonRatio;
  double amplitude;  // D, mm
};

void PrintTo(const WaveCase& w, std::ostream* out) { *out << w.name; }

class Westergaard : public ::testing::TestWithParam<WaveCase> {};

TEST_P(Westergaard, ContactFractionApproachAndMeanGapMatchTheExactSolution) {
  const WaveCase w = GetParam();
  const double cell = w.physicalSize / w.columns;
  const double lengthX = w.columns * cell, lengthY = w.rows * cell;
  const double wavelength = 1.0 / std::hypot(w.kx / lengthX, w.ky / lengthY);
  Matrix<double> gap(w.rows, w.columns);
  for (int r = 0; r < w.rows; ++r)
    for (int c = 0; c < w.columns; ++c)
      gap(r, c) = w.amplitude * (1 - std::cos(2 * kPi * (double(w.kx) * c / w.columns + double(w.ky) * r / w.rows)));

  ClosureOptions o = ContactOnly();
  o.physicalSize = w.physicalSize;
  o.youngModulus = w.youngModulus;
  o.poissonRatio = w.poissonRatio;
  const double fullContact = kPi * CompositeModulus(w.youngModulus, w.poissonRatio) * w.amplitude / wavelength;
  const std::vector<double> fractions = {0.001, 0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99, 1.01, 1.5};
  std::vector<double> stresses;
  for (double s : fractions) stresses.push_back(s * fullContact);
  Progress progress;
  const std::vector<ClosureStep> steps = ComputeClosure(gap, stresses, o, progress);
  ASSERT_EQ(steps.size(), stresses.size());

  // Cells across one wavelength, counted along a row (or a column).
  const int across = w.kx != 0 ? w.columns / std::abs(w.kx) : w.rows / std::abs(w.ky);
  const double bound = 2e-5 * w.amplitude * (512.0 / across) * (512.0 / across);
  for (size_t k = 0; k < steps.size(); ++k) {
    const double S = std::min(fractions[k], 1.0);
    SCOPED_TRACE("stress / p* = " + std::to_string(fractions[k]));
    const ClosureStep& step = steps[k];
    EXPECT_NEAR(step.contactFraction, 2 / kPi * std::asin(std::sqrt(S)), 2.0 / across);
    const double approach = w.amplitude * S * (1 - std::log(S));
    EXPECT_NEAR(step.normalClosure, approach, bound);
    EXPECT_NEAR(step.meanAperture, w.amplitude - approach, bound);
    EXPECT_LE(step.relativeError, o.tolerance);
  }
  // Full contact is reached between 0.99 p* and 1.01 p*, not before.
  EXPECT_LT(steps[7].contactFraction, 1.0);
  EXPECT_EQ(steps[8].contactFraction, 1.0);
  EXPECT_EQ(steps[9].contactFraction, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Waves, Westergaard,
                         ::testing::Values(
                             // Along columns on a strip of rows.
                             WaveCase{"AlongColumns", 4, 512, 1, 0, 100.0, 50.0, 0.25, 0.01},
                             // Along rows of a tall grid with an odd number of columns: the row
                             // wave numbers come from the rows' own length (512 cells of 0.2 mm),
                             // not from the physical size.
                             WaveCase{"AlongRowsOfATallGrid", 512, 7, 0, 1, 7 * 100.0 / 512, 20.0, 0.3, 0.02},
                             // Diagonal: |q| combines both directions (coarser, for time; the
                             // bounds widen with the cell).
                             WaveCase{"Diagonal", 128, 128, 1, 1, 50.0, 80.0, -0.2, 0.005}),
                         [](const ::testing::TestParamInfo<WaveCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(Closure, AtZeroStressTheWallsJustTouchWhereverTheMapStarts) {
  // The same sinusoid raised, or sunk into overlap: moved rigidly to touch,
  // it closes exactly as the map that starts at 0.
  const int rows = 4, columns = 64;
  Matrix<double> base(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) base(r, c) = 0.01 * (1 - std::cos(2 * kPi * c / columns));
  Progress progress;
  const std::vector<double> stresses = {0.0, 2.0, 5.0};
  const std::vector<ClosureStep> reference = ComputeClosure(base, stresses, ContactOnly(), progress);

  for (double offset : {0.5, -0.3}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    Matrix<double> moved = base;
    moved.Shift(-offset);
    const std::vector<ClosureStep> steps = ComputeClosure(moved, stresses, ContactOnly(), progress);
    ASSERT_EQ(steps.size(), 3u);

    const ClosureStep& unloaded = steps[0];
    EXPECT_EQ(unloaded.iterations, 0);
    EXPECT_EQ(unloaded.normalClosure, 0.0);
    EXPECT_DOUBLE_EQ(unloaded.contactFraction, 1.0 / columns);  // column 0 of every row
    for (int i = 0; i < base.Count(); ++i) {
      EXPECT_NEAR(unloaded.aperture.Data()[i], base.Data()[i], 1e-12);
      EXPECT_EQ(unloaded.pressure.Data()[i], 0.0);
    }
    for (size_t k = 1; k < steps.size(); ++k) {
      EXPECT_DOUBLE_EQ(steps[k].contactFraction, reference[k].contactFraction);
      EXPECT_NEAR(steps[k].normalClosure, reference[k].normalClosure, 1e-9);
      EXPECT_NEAR(steps[k].meanAperture, reference[k].meanAperture, 1e-9);
    }
  }
}

TEST(Closure, AFlatMapIsInFullContactUnderAnyStress) {
  // Degenerate: no roughness to scale the error by, nothing to deform.
  Matrix<double> flat(6, 10);
  std::fill(flat.Data(), flat.Data() + flat.Count(), 0.25);
  Progress progress;
  for (const ClosureStep& s : ComputeClosure(flat, {0.0, 1.0, 100.0}, ContactOnly(), progress)) {
    EXPECT_EQ(s.contactFraction, 1.0);
    EXPECT_EQ(s.meanAperture, 0.0);
    EXPECT_EQ(s.normalClosure, 0.0);
    EXPECT_NEAR(s.pressure.Mean(), s.stress, 1e-12 * s.stress);
  }
}

TEST(Closure, RoughMapClosesMonotonicallyAndEachStepIsAConsistentContactSolution) {
  const Matrix<double> gap = RoughMap(128, 0.05, 7);
  const std::vector<double> stresses = {0.0, 2.0, 5.0, 10.0, 20.0, 40.0, 80.0};
  ClosureOptions o = ContactOnly();
  Progress progress;
  std::vector<double> fractions;
  progress.observer = [&](double f) { fractions.push_back(f); };
  int delivered = 0;
  const std::vector<ClosureStep> steps = ComputeClosure(gap, stresses, o, progress, [&](const ClosureStep& s) {
    EXPECT_EQ(s.stress, stresses[delivered]);
    ++delivered;
  });
  ASSERT_EQ(steps.size(), stresses.size());
  EXPECT_EQ(delivered, static_cast<int>(stresses.size()));
  EXPECT_GT(steps.back().contactFraction, 0.1);  // the list spans a real closure

  const double meanGap = gap.Mean();
  const double deviation = gap.StandardDeviation(meanGap);
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("stress " + std::to_string(stresses[k]));
    const ClosureStep& s = steps[k];
    if (k > 0) {
      EXPECT_GT(s.contactFraction, steps[k - 1].contactFraction);
      EXPECT_GT(s.normalClosure, steps[k - 1].normalClosure);
      EXPECT_LT(s.meanAperture, steps[k - 1].meanAperture);
      EXPECT_GT(s.iterations, 0);
    }
    EXPECT_TRUE(std::isnan(s.hydraulicApertureX) && std::isnan(s.hydraulicApertureY));
    // Load carried, signs, and complementarity cell by cell.
    EXPECT_NEAR(s.pressure.Mean(), s.stress, 1e-12 * std::max(1.0, s.stress));
    int touching = 0;
    for (int i = 0; i < gap.Count(); ++i) {
      const double a = s.aperture.Data()[i], p = s.pressure.Data()[i];
      ASSERT_GE(a, 0.0);
      ASSERT_GE(p, 0.0);
      if (p > 0.0) {
        ASSERT_EQ(a, 0.0);
      }
      touching += a == 0.0;
    }
    EXPECT_DOUBLE_EQ(s.contactFraction, double(touching) / gap.Count());
    EXPECT_NEAR(s.meanAperture, s.aperture.Mean(), 1e-12);
    // The displacement has no mean part: the mean gap is the unloaded mean
    // less the approach.
    EXPECT_NEAR(s.meanAperture, meanGap - s.normalClosure, 1e-6 * deviation);
  }

  // Betti's reciprocity between two loaded states: with u = a - g + delta the
  // surface displacement of each, sum(p1 u2) = sum(p2 u1). Holds for any
  // symmetric elastic response; an offset in the approach or a map out of
  // step with its pressure breaks it.
  for (size_t k = 2; k < steps.size(); ++k) {
    const ClosureStep &one = steps[k - 1], &two = steps[k];
    double work12 = 0.0, work21 = 0.0, scale = 0.0;
    for (int i = 0; i < gap.Count(); ++i) {
      const double u1 = one.aperture.Data()[i] - gap.Data()[i] + one.normalClosure;
      const double u2 = two.aperture.Data()[i] - gap.Data()[i] + two.normalClosure;
      work12 += one.pressure.Data()[i] * u2;
      work21 += two.pressure.Data()[i] * u1;
      scale += std::abs(one.pressure.Data()[i] * u2);
    }
    EXPECT_NEAR(work12, work21, 1e-6 * scale) << "stresses " << one.stress << " and " << two.stress;
  }

  // Progress: rising, within [0, 1], complete at the end.
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_GE(fractions.front(), 0.0);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST(Closure, WarmAndColdStartsAndThreadCountsGiveTheSameAnswer) {
  const Matrix<double> gap = RoughMap(128, 0.05, 11);
  Progress progress;
  ClosureOptions o = ContactOnly();
  const double target = 30.0;
  const std::vector<ClosureStep> cold = ComputeClosure(gap, {target}, o, progress);
  // Warm from one earlier stress (scaled), and from two (extrapolated).
  const std::vector<ClosureStep> warm1 = ComputeClosure(gap, {10.0, target}, o, progress);
  const std::vector<ClosureStep> warm2 = ComputeClosure(gap, {5.0, 15.0, target}, o, progress);
  o.threads = 1;
  const std::vector<ClosureStep> serial = ComputeClosure(gap, {target}, o, progress);

  const double deviation = gap.StandardDeviation(gap.Mean());
  const ClosureStep& c = cold.back();
  for (const ClosureStep* other : {&warm1.back(), &warm2.back(), &serial.back()}) {
    EXPECT_NEAR(other->contactFraction, c.contactFraction, 1.0 / gap.Count());
    EXPECT_NEAR(other->normalClosure, c.normalClosure, 1e-7 * deviation);
    EXPECT_NEAR(other->meanAperture, c.meanAperture, 1e-7 * deviation);
    double largest = 0.0;
    for (int i = 0; i < gap.Count(); ++i)
      largest = std::max(largest, std::abs(other->pressure.Data()[i] - c.pressure.Data()[i]));
    EXPECT_LT(largest, 1e-4 * target);
  }
}

TEST(Closure, ConcurrentClosuresAgreeWithSequentialOnes) {
  // Odd and even sizes never planned before: the transforms are planned while
  // the other closures plan and solve.
  const std::vector<std::pair<int, int>> sizes = {{45, 60}, {64, 64}, {50, 81}};
  std::vector<Matrix<double>> maps;
  for (size_t k = 0; k < sizes.size(); ++k) {
    const Matrix<double> square = RoughMap(std::max(sizes[k].first, sizes[k].second), 0.05, 20 + k, 6);
    Matrix<double> map(sizes[k].first, sizes[k].second);
    for (int r = 0; r < map.Rows(); ++r)
      for (int c = 0; c < map.Columns(); ++c) map(r, c) = square(r, c);
    maps.push_back(map);
  }
  const std::vector<double> stresses = {5.0, 20.0};
  std::vector<std::vector<ClosureStep>> together(maps.size());
  {
    std::vector<std::thread> threads;
    for (size_t k = 0; k < maps.size(); ++k)
      threads.emplace_back([&, k] {
        Progress progress;
        together[k] = ComputeClosure(maps[k], stresses, ContactOnly(), progress);
      });
    for (std::thread& t : threads) t.join();
  }
  for (size_t k = 0; k < maps.size(); ++k) {
    SCOPED_TRACE("map " + std::to_string(k));
    Progress progress;
    const std::vector<ClosureStep> alone = ComputeClosure(maps[k], stresses, ContactOnly(), progress);
    ExpectSameBits(together[k], alone);
    EXPECT_GT(alone.back().contactFraction, alone.front().contactFraction);
  }
}

TEST(Closure, BitIdenticalForEveryThreadCountAndEveryRun) {
  // 512 x 256 cells (a 256 map repeated down the rows): 2, 3 and 4 threads
  // all split the transforms and the passes over the cells.
  const Matrix<double> square = RoughMap(256, 0.05, 31, 8);
  Matrix<double> gap(512, 256);
  for (int r = 0; r < gap.Rows(); ++r)
    for (int c = 0; c < gap.Columns(); ++c) gap(r, c) = square(r % 256, c);
  // A cold start, then a warm one.
  const std::vector<double> stresses = {0.0, 5.0, 20.0};
  // Elastic, and with a hardness that makes some cells yield.
  for (const std::optional<double> hardness : {std::optional<double>{}, std::optional<double>{0.1}}) {
    SCOPED_TRACE(hardness ? "hardness 0.1 GPa" : "elastic");
    ClosureOptions o = ContactOnly();
    o.hardness = hardness;
    o.tolerance = 1e-6;  // fewer iterations; the bits of each are what is compared
    o.threads = 1;
    Progress progress;
    const std::vector<ClosureStep> reference = ComputeClosure(gap, stresses, o, progress);
    ASSERT_GT(reference.back().iterations, 0);
    EXPECT_EQ(reference.back().plasticFraction > 0.0, hardness.has_value());
    // The second call in a row on one thread, then the other counts.
    for (int threads : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      o.threads = threads;
      ExpectSameBits(ComputeClosure(gap, stresses, o, progress), reference);
    }
  }
}

TEST(Closure, MapsAreLeftOutWhenNotKept) {
  const Matrix<double> gap = RoughMap(32, 0.05, 3, 6);
  ClosureOptions o = ContactOnly();
  Progress progress;
  const ClosureStep kept = ComputeClosure(gap, {10.0}, o, progress).back();
  o.keepMaps = false;
  const ClosureStep bare = ComputeClosure(gap, {10.0}, o, progress).back();
  EXPECT_EQ(bare.aperture.Count(), 0);
  EXPECT_EQ(bare.pressure.Count(), 0);
  EXPECT_NEAR(bare.contactFraction, kept.contactFraction, 1e-12);
  EXPECT_NEAR(bare.meanAperture, kept.meanAperture, 1e-9);
}

TEST(Closure, CancellationStopsBetweenIterationsAndKeepsTheDeliveredSteps) {
  const Matrix<double> gap = RoughMap(64, 0.05, 5, 8);
  const std::vector<double> stresses = {5.0, 10.0, 20.0};

  // Already cancelled, directly or through a parent: no step is delivered.
  {
    Progress parent;
    Progress child(&parent);
    parent.Cancel();
    int delivered = 0;
    EXPECT_THROW(ComputeClosure(gap, stresses, ContactOnly(), child, [&](const ClosureStep&) { ++delivered; }),
                 CancelledError);
    EXPECT_EQ(delivered, 0);
  }
  // Cancelled from the progress observer halfway through the second stress:
  // the solver stops there, before that step is complete (2/3).
  {
    Progress progress;
    double reached = 0.0;
    progress.observer = [&](double f) {
      reached = std::max(reached, f);
      if (f > 0.5) progress.Cancel();
    };
    std::vector<double> delivered;
    EXPECT_THROW(ComputeClosure(gap, stresses, ContactOnly(), progress,
                                [&](const ClosureStep& s) { delivered.push_back(s.stress); }),
                 CancelledError);
    EXPECT_EQ(delivered, std::vector<double>{5.0});
    EXPECT_LT(reached, 2.0 / 3.0);
  }
}

TEST(Closure, TooFewIterationsIsAnError) {
  const Matrix<double> gap = RoughMap(32, 0.05, 3, 6);
  ClosureOptions o = ContactOnly();
  o.maxIterations = 2;
  Progress progress;
  EXPECT_THROW(ComputeClosure(gap, {10.0}, o, progress), std::runtime_error);
}

TEST(Closure, BadInputIsRefusedNamingTheQuantity) {
  struct BadCase {
    const char* what;  // must appear in the message
    std::function<void(Matrix<double>&, std::vector<double>&, ClosureOptions&)> spoil;
  };
  // clang-format off
  const std::vector<BadCase> table = {
      {"stress", [](auto&, auto& s, auto&) { s = {1.0, -2.0}; }},
      {"stress", [](auto&, auto& s, auto&) { s = {-1.0}; }},
      {"stress", [](auto&, auto& s, auto&) { s = {1.0, NAN}; }},
      {"ascending", [](auto&, auto& s, auto&) { s = {5.0, 2.0}; }},
      {"Poisson", [](auto&, auto&, auto& o) { o.poissonRatio = 0.5; }},
      {"Poisson", [](auto&, auto&, auto& o) { o.poissonRatio = -1.0; }},
      {"Young", [](auto&, auto&, auto& o) { o.youngModulus = 0.0; }},
      {"Young", [](auto&, auto&, auto& o) { o.youngModulus = -3.0; }},
      {"aperture", [](auto& m, auto&, auto&) { m(1, 2) = INFINITY; }},
      {"aperture", [](auto& m, auto&, auto&) { m(0, 0) = NAN; }},
      {"grid", [](auto& m, auto&, auto&) { m = Matrix<double>(1, 8); }},
      {"grid", [](auto& m, auto&, auto&) { m = Matrix<double>(8, 1); }},
      {"physical size", [](auto&, auto&, auto& o) { o.physicalSize = 0.0; }},
      {"tolerance", [](auto&, auto&, auto& o) { o.tolerance = 0.0; }},
      {"maxIterations", [](auto&, auto&, auto& o) { o.maxIterations = 0; }},
      {"hardness", [](auto&, auto&, auto& o) { o.hardness = 0.0; }},
      {"hardness", [](auto&, auto&, auto& o) { o.hardness = -0.5; }},
      {"hardness", [](auto&, auto&, auto& o) { o.hardness = NAN; }},
      {"hardness", [](auto&, auto&, auto& o) { o.hardness = INFINITY; }},
      // 2 MPa = 0.002 GPa: every cell would have to yield.
      {"stress 2 MPa is not below the hardness 0.002 GPa", [](auto&, auto&, auto& o) { o.hardness = 0.002; }},
      {"stress 2 MPa is not below the hardness 0.0015 GPa", [](auto&, auto&, auto& o) { o.hardness = 0.0015; }},
  };
  // clang-format on
  for (const BadCase& bad : table) {
    Matrix<double> map = RoughMap(8, 0.05, 1, 2);
    std::vector<double> stresses = {1.0, 2.0};
    ClosureOptions o = ContactOnly();
    bad.spoil(map, stresses, o);
    Progress progress;
    try {
      ComputeClosure(map, stresses, o, progress);
      ADD_FAILURE() << "accepted bad " << bad.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(bad.what), std::string::npos) << e.what();
    }
  }
}

// A series stepped by hand is the list's series; a stress below the last is
// refused, naming both, and the series goes on.
TEST(Closure, ASeriesSteppedByHandIsTheList) {
  const Matrix<double> gap = RoughMap(32, 0.05, 17, 6);
  const std::vector<double> stresses = {0.0, 3.0, 3.0, 12.0};
  Progress progress;
  const std::vector<ClosureStep> list = ComputeClosure(gap, stresses, ContactOnly(), progress);
  ClosureSeries series(gap, ContactOnly());
  std::vector<ClosureStep> stepped;
  for (double s : stresses) {
    stepped.push_back(series.Step(s, progress));
    EXPECT_TRUE(std::isnan(stepped.back().hydraulicApertureX)) << "closure solves no flow";
  }
  ExpectSameBits(stepped, list);
  try {
    series.Step(11.0, progress);
    ADD_FAILURE() << "a falling stress was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("11 MPa comes after 12 MPa"), std::string::npos) << e.what();
  }
  EXPECT_GT(series.Step(20.0, progress).contactFraction, list.back().contactFraction);
}

}  // namespace

// Far beyond the walls' stiffness every cell touches: the closed form, at
// once, with the load carried and no pressure below zero.
TEST(Closure, FullContactIsTakenInClosedForm) {
  const Matrix<double> gap = RoughMap(64, 0.05, 21, 6);
  struct Case {
    double youngModulus, stress;
  };
  for (const Case c : {Case{1e-9, 5.0}, Case{50.0, 1e12}}) {
    SCOPED_TRACE(c.stress);
    ClosureOptions o;
    o.youngModulus = c.youngModulus;
    Progress progress;
    const ClosureStep s = ComputeClosure(gap, {c.stress}, o, progress).back();
    EXPECT_EQ(s.contactFraction, 1.0);
    EXPECT_EQ(s.meanAperture, 0.0);
    EXPECT_EQ(s.iterations, 0);
    double sum = 0.0, lowest = 0.0;
    for (int i = 0; i < s.pressure.Count(); ++i) {
      sum += s.pressure.Data()[i];
      lowest = std::min(lowest, s.pressure.Data()[i]);
    }
    EXPECT_NEAR(sum / s.pressure.Count(), c.stress, 1e-9 * c.stress);
    EXPECT_GE(lowest, 0.0);
    // The walls meet at the mean height of the gap (moved to touch at 0).
    EXPECT_NEAR(s.normalClosure, gap.Mean() - gap.Minimum(), 1e-12 * gap.Mean());
  }
  // A wavy gap A (1 + cos qx) pressed flat: p = stress - (E* q A / 2) cos qx.
  const int n = 64;
  const double A = 0.01, size = 100.0, q = 2.0 * std::numbers::pi / size;
  Matrix<double> wave(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) wave(r, c) = A * (1.0 + std::cos(2.0 * std::numbers::pi * c / n));
  ClosureOptions o;
  o.physicalSize = size;
  const double amplitude = CompositeModulus(o.youngModulus, o.poissonRatio) * q * A / 2.0;
  const double stress = 1.5 * amplitude;  // enough to close it all
  Progress progress;
  const ClosureStep s = ComputeClosure(wave, {stress}, o, progress).back();
  ASSERT_EQ(s.contactFraction, 1.0);
  for (int c = 0; c < n; ++c)
    ASSERT_NEAR(s.pressure(7, c), stress - amplitude * std::cos(2.0 * std::numbers::pi * c / n), 1e-9 * stress) << c;
}

// ---------------------------------------------------------------------------
// Elastic-perfectly plastic closure: the pressure capped at the hardness H.
// Mean pressure = stress and p <= H give contact fraction >= stress / H; the
// softer the surface, the more cells it needs, down to little more than
// stress / H when nearly every contact cell yields.

TEST(Hardness, CapsThePressureCarriesTheLoadAndTheContactNearsStressOverHardness) {
  const Matrix<double> gap = RoughMap(128, 0.05, 7);
  const double stress = 20.0;  // MPa
  struct Case {
    double hardness;    // GPa
    bool yields;        // some cells at H
    double nearRatio;   // |contact / (stress / H) - 1| below this; 0: not checked
  };
  // Falling hardness; 1 GPa lies above every elastic pressure of this map.
  const std::vector<Case> table = {
      {1.0, false, 0.0}, {0.2, true, 0.0}, {0.1, true, 0.0}, {0.05, true, 0.0}, {0.03, true, 0.02}, {0.021, true, 0.01},
  };
  Progress progress;
  ClosureOptions elastic = ContactOnly();
  const ClosureStep free = ComputeClosure(gap, {5.0, stress}, elastic, progress).back();
  double peak = 0.0;
  for (int i = 0; i < free.pressure.Count(); ++i) peak = std::max(peak, free.pressure.Data()[i]);
  ASSERT_LT(peak, 1000.0 * table.front().hardness) << "the first case must stay elastic";
  double lastContact = free.contactFraction;
  for (const Case& c : table) {
    SCOPED_TRACE("hardness " + std::to_string(c.hardness) + " GPa");
    ClosureOptions o = ContactOnly();
    o.hardness = c.hardness;
    const double cap = 1000.0 * c.hardness;
    const ClosureStep s = ComputeClosure(gap, {5.0, stress}, o, progress).back();
    EXPECT_LE(s.relativeError, o.tolerance);
    double sum = 0.0, largest = 0.0;
    int atCap = 0, touching = 0;
    for (int i = 0; i < gap.Count(); ++i) {
      const double p = s.pressure.Data()[i], a = s.aperture.Data()[i];
      sum += p;
      largest = std::max(largest, p);
      atCap += p == cap;
      touching += a == 0.0;
      ASSERT_GE(p, 0.0);
      ASSERT_GE(a, 0.0);
      if (p > 0.0) {
        ASSERT_EQ(a, 0.0) << "a loaded cell is closed, yielding or not";
      }
    }
    EXPECT_LE(largest, cap);
    EXPECT_NEAR(sum / gap.Count(), stress, 1e-8 * stress);
    EXPECT_DOUBLE_EQ(s.plasticFraction, double(atCap) / gap.Count());
    EXPECT_DOUBLE_EQ(s.contactFraction, double(touching) / gap.Count());
    EXPECT_EQ(s.plasticFraction > 0.0, c.yields);
    EXPECT_GE(s.contactFraction, stress / cap);
    EXPECT_GE(s.contactFraction, lastContact) << "a softer surface touches on more cells";
    if (c.nearRatio > 0.0) {
      EXPECT_NEAR(s.contactFraction / (stress / cap), 1.0, c.nearRatio);
    }
    if (!c.yields) {
      EXPECT_EQ(s.contactFraction, free.contactFraction);
      EXPECT_NEAR(s.meanAperture, free.meanAperture, 1e-10 * free.meanAperture);
    }
    lastContact = s.contactFraction;
  }
}

TEST(Hardness, AVeryLargeHardnessIsTheElasticClosureAndNoneYieldsNothing) {
  const Matrix<double> gap = RoughMap(128, 0.05, 11);
  const std::vector<double> stresses = {0.0, 2.0, 10.0, 40.0};
  Progress progress;
  const std::vector<ClosureStep> elastic = ComputeClosure(gap, stresses, ContactOnly(), progress);
  ClosureOptions o = ContactOnly();
  o.hardness = 1e9;  // GPa
  const std::vector<ClosureStep> hard = ComputeClosure(gap, stresses, o, progress);
  ASSERT_EQ(hard.size(), elastic.size());
  for (size_t k = 0; k < hard.size(); ++k) {
    SCOPED_TRACE("stress " + std::to_string(stresses[k]));
    EXPECT_EQ(elastic[k].plasticFraction, 0.0);
    EXPECT_EQ(hard[k].plasticFraction, 0.0);
    EXPECT_EQ(hard[k].contactFraction, elastic[k].contactFraction);
    EXPECT_NEAR(hard[k].meanAperture, elastic[k].meanAperture, 1e-10 * elastic[k].meanAperture);
    EXPECT_NEAR(hard[k].normalClosure, elastic[k].normalClosure, 1e-10 * std::max(elastic[k].normalClosure, 1e-3));
  }
}

// Warm starts (scaled, extrapolated) and a cold one reach the same plastic
// solution; a series stepped by hand refuses a stress at the hardness.
TEST(Hardness, WarmAndColdStartsAgreeAndAStressAtTheHardnessIsRefused) {
  const Matrix<double> gap = RoughMap(64, 0.05, 5, 8);
  ClosureOptions o = ContactOnly();
  o.hardness = 0.05;
  Progress progress;
  const ClosureStep cold = ComputeClosure(gap, {30.0}, o, progress).back();
  const ClosureStep warm = ComputeClosure(gap, {5.0, 15.0, 30.0}, o, progress).back();
  ASSERT_GT(cold.plasticFraction, 0.1);
  EXPECT_NEAR(warm.contactFraction, cold.contactFraction, 2.0 / gap.Count());
  EXPECT_NEAR(warm.plasticFraction, cold.plasticFraction, 2.0 / gap.Count());
  const double deviation = gap.StandardDeviation(gap.Mean());
  EXPECT_NEAR(warm.normalClosure, cold.normalClosure, 1e-7 * deviation);
  EXPECT_NEAR(warm.meanAperture, cold.meanAperture, 1e-7 * deviation);

  ClosureSeries series(gap, o);
  series.Step(30.0, progress);
  try {
    series.Step(50.0, progress);
    ADD_FAILURE() << "a stress at the hardness was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("stress 50 MPa is not below the hardness 0.05 GPa"), std::string::npos)
        << e.what();
  }
  EXPECT_GT(series.Step(49.0, progress).plasticFraction, cold.plasticFraction);
}
