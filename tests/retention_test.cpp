/*
 * Checks how rock holds back particles and heat in a fracture, against closed forms and sampled
 * statistics. The tests climb from the inverse of erfc to sampled delays, then to arrival curves,
 * outlet temperature and decay, and end with weighted quantiles and refused input. The plate tests
 * share a helper that makes identical particles, so a result over the set must equal the formula
 * for one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "retention/Retention.h"

namespace quarvel {
namespace {

TEST(RetentionInverse, InverseErfcMeetsErfc) {
  // erfc^-1(0.5) = erf^-1(0.5), a tabulated constant.
  EXPECT_NEAR(InverseErfc(0.5), 0.4769362762044699, 1e-15);
  EXPECT_EQ(InverseErfc(1.0), 0.0);
  // The ratio is tested because an absolute tolerance would accept nearly anything at q = 1e-300.
  // There x is about 26, and a rounding step of 3.6e-15 in x shifts erfc by about 2e-13 of its
  // value, well inside 1e-11.
  for (double q : {0.999999, 0.9, 0.5, 0.1, 1e-3, 1e-10, 1e-50, 1e-100, 1e-300}) {
    const double x = InverseErfc(q);
    EXPECT_NEAR(std::erfc(x) / q, 1.0, 1e-11) << q;  // erfc is steep out there: x is what is exact
  }
  // The accepted range is 0 < q <= 1: 1.5 is refused although erfc itself goes up to 2 for
  // negative arguments.
  for (double q : {0.0, -1.0, 1.5, std::nan("")}) EXPECT_THROW(InverseErfc(q), std::invalid_argument) << q;
}

TEST(RetentionInverse, SampledTimesFollowTheDistribution) {
  // Kolmogorov-Smirnov at 1e5 draws: the largest gap between the empirical
  // and the true distribution stays below 1.63 / sqrt(n) (1 % level).
  for (double kb : {1e-3, 1.0, 250.0}) {
    std::mt19937_64 engine(2024);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int n = 100000;
    std::vector<double> t(n);
    for (double& v : t) {
      // The generator covers [0, 1), so 0 can come up, and it lies outside the range InverseErfc
      // takes.
      double u = uniform(engine);
      while (u == 0.0) u = uniform(engine);
      v = SampleRetentionTime(kb, u);
    }
    std::sort(t.begin(), t.end());
    double gap = 0.0;
    for (int i = 0; i < n; ++i) {
      const double cdf = std::erfc(kb / (2.0 * std::sqrt(t[i])));
      // The empirical distribution jumps from i / n to (i + 1) / n at t[i], so the largest gap can
      // sit on either side of the jump. This relies on the times being sorted.
      gap = std::max({gap, std::abs(cdf - static_cast<double>(i) / n), std::abs(cdf - static_cast<double>(i + 1) / n)});
    }
    EXPECT_LT(gap, 1.63 / std::sqrt(static_cast<double>(n))) << kb;
  }
}

// Parallel plates: every particle takes t_w and has beta = 2 t_w / a.
std::vector<RetainedParticle> Plates(double tw, double a, double ka = 0.0) {
  std::vector<RetainedParticle> p(50);
  for (RetainedParticle& q : p) {
    q.beta = 2.0 * tw / a;
    // Surface sorption enters as extra advective time, not through kappa. With tw = 3600, a = 1e-4
    // and ka = 1e-4, beta is 7.2e7 and the time becomes 3600 + 7200 = 10800.
    q.advectiveTime = tw + ka * q.beta;
  }
  return p;
}

TEST(RetentionPlates, ArrivalsFollowTheClosedForm) {
  RetentionOptions o;
  o.matrixDiffusion = true;
  o.matrixPorosity = 0.005;
  o.poreDiffusivity = 1e-10;
  const double tw = 3600.0, a = 1e-4;
  for (double kd : {0.0, 1e-3})
    for (double ka : {0.0, 1e-4}) {
      o.matrixSorption = kd;
      o.surfaceSorption = ka;
      const double kappa = MatrixKappa(o);
      // Sorption adds to the porosity: Kd = 0 gives sqrt(0.005 * 1e-10 * 0.005) = 5e-8, Kd = 1e-3
      // about 1.16e-6.
      EXPECT_DOUBLE_EQ(kappa, std::sqrt(0.005 * 1e-10 * (0.005 + 2700.0 * kd)));
      const std::vector<RetainedParticle> p = Plates(tw, a, ka);
      const double beta = 2.0 * tw / a, ta = tw + ka * beta;
      const ArrivalCurve curve = DelayedArrivals(p, kappa);
      ASSERT_EQ(curve.time.size(), 101u);
      EXPECT_EQ(curve.time.front(), ta);
      // Point 0 is left out because its delay is zero and the closed form would divide by it.
      for (std::size_t i = 1; i < curve.time.size(); ++i) {
        const double expected = std::erfc(kappa * beta / (2.0 * std::sqrt(curve.time[i] - ta)));
        EXPECT_NEAR(curve.fraction[i], expected, 1e-9) << "Kd " << kd << ", Ka " << ka << ", t " << curve.time[i];
      }
      EXPECT_GE(curve.fraction.back(), 0.999 - 1e-9);
      const double t10 = TimeOfFraction(p, kappa, 0.1);
      EXPECT_NEAR(std::erfc(kappa * beta / (2.0 * std::sqrt(t10 - ta))), 0.1, 1e-9);
    }
}

TEST(RetentionPlates, OutletTemperatureIsLauwerierS) {
  // Lauwerier (1955) in its own terms: fluid at velocity v in a fracture of
  // aperture a, rock of conductivity k_r and diffusivity alpha_r:
  //   T_D(x, t) = erfc(k_r x / ((rho c)_w v (a / 2) sqrt(alpha_r (t - x / v)))) / ... with both walls.
  HeatOptions h;
  const double a = 2e-4, x = 50.0, v = 1e-4;
  const double tw = x / v;
  const std::vector<RetainedParticle> p = Plates(tw, a);
  const double kappa = HeatKappa(h);
  const double rhoCw = h.fluidHeatCapacity * h.fluidDensity;
  // The rock's heat capacity is per volume, so no density appears here, while the fluid's is
  // multiplied by its density above.
  const double alpha = h.rockConductivity / h.rockHeatCapacity;
  for (double factor : {1.01, 1.5, 3.0, 10.0, 100.0, 1e4}) {
    const double t = tw * factor;
    // Written from x and v without beta, so HeatKappa and the particle form are checked together:
    // 2 x / (v a) is the same 5e9 as 2 tw / a.
    const double lauwerier = std::erfc(2.0 * h.rockConductivity * x / (rhoCw * v * a) / (2.0 * std::sqrt(alpha * (t - tw))));
    EXPECT_NEAR(ArrivedFraction(p, kappa, t), lauwerier, 1e-12) << factor;
  }
}

TEST(RetentionPlates, RecoveredFractionIsTheLaplaceTransformOfTheDelay) {
  RetentionOptions o;
  o.matrixDiffusion = true;
  o.matrixPorosity = 0.01;
  o.poreDiffusivity = 5e-11;
  o.halfLife = 30.0 * 24 * 3600;
  const double lambda = std::log(2.0) / o.halfLife, tw = 86400.0, a = 1e-4;
  const std::vector<RetainedParticle> p = Plates(tw, a);
  const double kappa = MatrixKappa(o), kb = kappa * 2.0 * tw / a;
  // Against the mean decay of sampled particles.
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const int n = 200000;
  double sum = 0.0, sumSquares = 0.0;
  for (int i = 0; i < n; ++i) {
    double u = uniform(engine);
    while (u == 0.0) u = uniform(engine);
    const double m = std::exp(-lambda * (tw + SampleRetentionTime(kb, u)));
    sum += m;
    sumSquares += m * m;
  }
  // The spread is the standard error of the mean, the unit of the sampled check's tolerance below.
  const double mean = sum / n, spread = std::sqrt((sumSquares / n - mean * mean) / n);
  const double recovered = RecoveredFraction(p, kappa, lambda);
  // The advective day decays by 2^(-1/30) = 0.977, and the random delay contributes its Laplace
  // transform, exp(-kb sqrt(lambda)).
  EXPECT_NEAR(recovered, std::exp(-lambda * tw - kb * std::sqrt(lambda)), 1e-15);
  EXPECT_NEAR(recovered, mean, 4.0 * spread);
}

TEST(RetentionStatistics, WeightedBetaQuantiles) {
  std::vector<RetainedParticle> p;
  for (int i = 1; i <= 100; ++i) p.push_back({i <= 50 ? 1.0 : 3.0, 0.0, static_cast<double>(i)});
  // Total weight 200: the first 50 particles hold 50 of it.
  const std::array<double, 5> q = BetaQuantiles(p);
  EXPECT_EQ(q[0], 10.0);
  EXPECT_EQ(q[1], 20.0);
  // A quantile is the first beta where the running weight reaches its share, without
  // interpolation: half of 200 is 100, beta 66 holds 50 + 3 * 16 = 98 and beta 67 holds 101.
  EXPECT_EQ(q[2], 67.0);
  EXPECT_EQ(q[3], 94.0);
  EXPECT_EQ(q[4], 97.0);
}

TEST(RetentionInput, BadValuesAreNamed) {
  struct Case {
    void (*set)(RetentionOptions&, HeatOptions&);
    const char* name;
  };
  const Case cases[] = {
      {[](RetentionOptions& o, HeatOptions&) { o.matrixPorosity = 0.0; }, "matrix porosity"},
      {[](RetentionOptions& o, HeatOptions&) { o.matrixPorosity = 1.0; }, "matrix porosity"},
      {[](RetentionOptions& o, HeatOptions&) { o.poreDiffusivity = -1e-9; }, "pore diffusivity"},
      {[](RetentionOptions& o, HeatOptions&) { o.poreDiffusivity = INFINITY; }, "pore diffusivity"},
      {[](RetentionOptions& o, HeatOptions&) { o.matrixSorption = 1e308; }, "matrix sorption"},
      {[](RetentionOptions& o, HeatOptions&) { o.matrixSorption = NAN; }, "matrix sorption"},
      {[](RetentionOptions& o, HeatOptions&) { o.rockDensity = 0.0; }, "rock density"},
      {[](RetentionOptions& o, HeatOptions&) { o.surfaceSorption = -1.0; }, "surface sorption"},
      {[](RetentionOptions& o, HeatOptions&) { o.halfLife = -5.0; }, "half-life"},
      {[](RetentionOptions&, HeatOptions& h) { h.rockConductivity = 0.0; }, "rock conductivity"},
      {[](RetentionOptions&, HeatOptions& h) { h.rockHeatCapacity = NAN; }, "rock heat capacity"},
      {[](RetentionOptions&, HeatOptions& h) { h.fluidHeatCapacity = -1.0; }, "fluid heat capacity"},
      {[](RetentionOptions&, HeatOptions& h) { h.injectionTemperature = -300.0; }, "injection temperature"},
      {[](RetentionOptions&, HeatOptions& h) { h.rockTemperature = INFINITY; }, "rock temperature"},
      {[](RetentionOptions&, HeatOptions& h) { h.rockConductivity = INFINITY; }, "rock conductivity"},
  };
  for (const Case& c : cases) {
    RetentionOptions o;
    o.matrixDiffusion = true;
    o.matrixPorosity = 0.01;
    o.poreDiffusivity = 1e-10;
    HeatOptions h;
    // One field is spoiled after the others are set, so the name in the message can be traced to
    // it.
    c.set(o, h);
    try {
      CheckRetention(o);
      CheckHeat(h);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const std::invalid_argument& e) {
      // Searching backwards from position 0 can match only at the start, so the message must begin
      // with the name.
      EXPECT_EQ(std::string(e.what()).rfind(c.name, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace quarvel
