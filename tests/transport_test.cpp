// Particle tracking through solved flow fields: layered maps whose every
// particle's time is known in closed form, the mean residence time V / Q of
// a rough map, the dispersion of diffusion between plates, the same bits on
// any thread count, cancellation, bad input, and the two files.
#include "transport/Transport.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/Memory.h"
#include "test_support.h"
#include "transport/TransportFiles.h"

using namespace quarvel;

namespace {

// A map given in flow coordinates: cell (i across, j along) of W x L; laid
// out for flow in x (rows across) or in y (columns across).
using FlowMap = std::function<double(int i, int j)>;

Matrix<double> Lay(const FlowMap& f, int W, int L, bool alongY) {
  Matrix<double> a(alongY ? L : W, alongY ? W : L);
  for (int i = 0; i < W; ++i)
    for (int j = 0; j < L; ++j) (alongY ? a(j, i) : a(i, j)) = f(i, j);
  return a;
}

FlowResult SolveFlow(const Matrix<double>& a, double size, bool x = true, bool y = true) {
  FlowOptions options;
  options.physicalSize = size;
  options.computeX = x;
  options.computeY = y;
  options.keepFaceFlow = true;
  options.keepPressure = true;
  options.tolerance = 1e-12;
  Progress progress;
  return ComputeFlow(a, options, progress);
}

TransportResult Track(const Matrix<double>& a, const FlowResult& flow, TransportOptions options) {
  Progress progress;
  return TrackParticles(a, flow, options, progress);
}

const TransportDirection& Along(const TransportResult& r, bool alongY) { return alongY ? r.y : r.x; }

// A rough map: random cosines cut at zero (contact) and scattered closed cells.
Matrix<double> RoughMap(int rows, int columns, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix<double> a(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) a(r, c) = 0.2;
  for (int k = 0; k < 16; ++k) {
    const double kr = 2.0 * std::numbers::pi * (1 + 5 * unit(rng)) / rows;
    const double kc = 2.0 * std::numbers::pi * (1 + 5 * unit(rng)) / columns;
    const double phase = 2.0 * std::numbers::pi * unit(rng), amplitude = 0.08 / (1 + k);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) a(r, c) += amplitude * std::cos(kr * r + kc * c + phase);
  }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      if (a(r, c) < 0.1 || unit(rng) < 0.04) a(r, c) = 0.0;
  return a;
}

// ---- known answers ----------------------------------------------------------

// Maps whose aperture varies only across the flow or only along it carry
// no flow across it: every row across is a pipe of cells in series (each
// cell adds 1/T to its resistance, T = a^3/12), and a particle in row i
// arrives after the row's volume over the row's flow.
TEST(TransportAnalytic, LayeredMapsGiveEachParticleItsRowsTime) {
  struct Case {
    const char* name;
    int W, L;
    FlowMap aperture;
    Injection injection;
  };
  const std::vector<double> along = {0.1, 0.3, 0.17, 0.45};
  const std::vector<double> across = {0.12, 0.0, 0.31, 0.2, 0.05};
  const Case cases[] = {
      {"parallel plates", 6, 10, [](int, int) { return 0.2; }, Injection::FluxWeighted},
      {"stripes across the flow", 5, 12, [&](int, int j) { return along[static_cast<size_t>(j / 3)]; },
       Injection::FluxWeighted},
      {"stripes along the flow, flux-weighted", 10, 8, [&](int i, int) { return across[static_cast<size_t>(i / 2)]; },
       Injection::FluxWeighted},
      {"stripes along the flow, uniform", 10, 8, [&](int i, int) { return across[static_cast<size_t>(i / 2)]; },
       Injection::Uniform},
  };
  const double size = 24.0, dp = 750.0, mu = 1.3e-3;
  const long N = 1000;
  for (const Case& c : cases)
    for (const bool alongY : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (alongY ? ", flow in y" : ", flow in x"));
      const Matrix<double> a = Lay(c.aperture, c.W, c.L, alongY);
      const double d = size / a.Columns();
      std::vector<double> expected(static_cast<size_t>(c.W)), share(static_cast<size_t>(c.W));
      double total = 0.0, open = 0.0;
      for (int i = 0; i < c.W; ++i) {
        double resistance = 0.0, volume = 0.0;
        for (int j = 0; j < c.L; ++j) {
          const double ai = c.aperture(i, j);
          resistance += ai > 0 ? 12.0 / (ai * ai * ai) : INFINITY;
          volume += ai * d * d;
        }
        const double q = 1.0 / resistance;  // mm^3 per unit pressure drop
        expected[static_cast<size_t>(i)] = volume / (q * dp / mu);
        share[static_cast<size_t>(i)] = c.injection == Injection::FluxWeighted ? q : (q > 0 ? 1.0 : 0.0);
        total += share[static_cast<size_t>(i)];
        open += q > 0 ? 1 : 0;
      }
      TransportOptions options;
      options.particles = N;
      options.injection = c.injection;
      options.physicalSize = size;
      options.pressureDrop = dp;
      options.viscosity = mu;
      options.computeX = !alongY;
      options.computeY = alongY;
      const TransportResult r = Track(a, SolveFlow(a, size, !alongY, alongY), options);
      const TransportDirection& t = Along(r, alongY);
      ASSERT_TRUE(t.computed);
      EXPECT_FALSE(Along(r, !alongY).computed);
      EXPECT_EQ(t.lost, 0);
      std::vector<long> count(static_cast<size_t>(c.W), 0);
      for (long k = 0; k < N; ++k) {
        const auto i = static_cast<size_t>(std::floor(t.startPosition[static_cast<size_t>(k)] / d));
        ASSERT_LT(i, count.size());
        ++count[i];
        ASSERT_NEAR(t.arrivalTime[static_cast<size_t>(k)], expected[i], 1e-9 * expected[i]) << "particle " << k;
        ASSERT_NEAR(t.pathLength[static_cast<size_t>(k)], c.L * d, 1e-9 * c.L * d) << "particle " << k;
      }
      // Quantile placement: each row's count is its share of N to within one.
      for (int i = 0; i < c.W; ++i)
        EXPECT_NEAR(count[static_cast<size_t>(i)], N * share[static_cast<size_t>(i)] / total, 1.0) << "row " << i;
      EXPECT_NEAR(t.tortuosity, 1.0, 1e-9);
      EXPECT_NEAR(t.meanVelocity, c.L * d * 1e-3 / t.meanTime, 1e-12 * t.meanVelocity);
      EXPECT_LE(t.firstArrival, t.quantiles[0]);
      EXPECT_LE(t.quantiles[4], t.curveTime.back());
      if (c.W == 6) {  // plates: the cubic law's velocity a^2 dp / (12 mu L)
        const double v = 0.2e-3 * 0.2e-3 * dp / (12.0 * mu * c.L * d * 1e-3);
        EXPECT_NEAR(t.meanTime, c.L * d * 1e-3 / v, 1e-9 * t.meanTime);
        EXPECT_NEAR(t.timeVariance, 0.0, 1e-15 * t.meanTime * t.meanTime);
        EXPECT_NEAR(t.channelling, 0.5, 1.0 / (c.W * c.L));
      }
      ASSERT_EQ(t.paths.size(), 100u);
      for (const ParticlePath& p : t.paths) {
        ASSERT_GE(p.x.size(), 2u);
        const std::vector<double>& s = alongY ? p.y : p.x;
        EXPECT_EQ(s.front(), 0.0);
        EXPECT_NEAR(s.back(), size / a.Columns() * c.L, 1e-12);
      }
    }
}

// An independent tracking of the same velocity field: in each cell the
// velocity along x is linear between the west and east faces (face flow over
// d a) and likewise in y, so the time to a face is the integral of 1/v, done
// here by Gauss-Legendre quadrature, and the other coordinate's place at that
// time is found by bisection on the same integral: no closed form shared
// with the code under test.
struct Followed {
  double time = 0.0, length = 0.0;    // s, mm
  std::vector<double> along, across;  // mm, the start and every exit point
};

Followed Follow(const Matrix<double>& a, const DirectionFlow& flow, bool alongY, double size, double k, double start) {
  const int W = alongY ? a.Columns() : a.Rows(), L = alongY ? a.Rows() : a.Columns();
  const double d = size / a.Columns();
  // Velocities (mm/s) at the faces of cell (i across, j along): up, down, low, high.
  auto faces = [&](int i, int j, double(&v)[4]) {
    const int r = alongY ? j : i, c = alongY ? i : j;
    const double scale = k / (d * a(r, c));
    const double west = flow.faceFlowX(r, c), east = flow.faceFlowX(r, c + 1);
    const double north = flow.faceFlowY(r, c), south = flow.faceFlowY(r + 1, c);
    const double f[4] = {alongY ? north : west, alongY ? south : east, alongY ? west : north, alongY ? east : south};
    for (int n = 0; n < 4; ++n) v[n] = f[n] * scale;
  };
  // Integral of dx / v(x) from x0 to x1 for v linear from v0 at 0 to v1 at d.
  auto duration = [&](double v0, double v1, double x0, double x1) {
    static const double node[5] = {0.0, -0.5384693101056831, 0.5384693101056831, -0.9061798459386640,
                                   0.9061798459386640};
    static const double weight[5] = {0.5688888888888889, 0.4786286704993665, 0.4786286704993665, 0.2369268850561891,
                                     0.2369268850561891};
    double sum = 0.0;
    const int pieces = 256;
    const double h = (x1 - x0) / pieces;
    for (int p = 0; p < pieces; ++p)
      for (int n = 0; n < 5; ++n) {
        const double x = x0 + h * (p + 0.5 + 0.5 * node[n]);
        sum += 0.5 * h * weight[n] / (v0 + (v1 - v0) * x / d);
      }
    return sum;
  };
  // Time to the face the coordinate at x moves to; infinite if it never gets there.
  auto exitTime = [&](double v0, double v1, double x, int& direction) {
    const double vx = v0 + (v1 - v0) * x / d;
    direction = vx > 0 ? 1 : -1;
    const double face = vx > 0 ? d : 0.0, vFace = vx > 0 ? v1 : v0;
    if (!(vx * vFace > 0)) return std::numeric_limits<double>::infinity();
    return duration(v0, v1, x, face);
  };
  // Where the coordinate at x is after `time`, by bisection between x and
  // the face (or the point where its velocity vanishes).
  auto placeAfter = [&](double v0, double v1, double x, double time) {
    const double vx = v0 + (v1 - v0) * x / d;
    if (vx == 0) return x;
    double far = vx > 0 ? d : 0.0;
    if (v0 != v1) {
      const double still = -v0 * d / (v1 - v0);
      if ((still - x) * vx > 0 && (still - far) * vx < 0) far = still;
    }
    double near = x;
    for (int n = 0; n < 200 && near != far; ++n) {
      const double middle = 0.5 * (near + far);
      if (middle == near || middle == far) break;
      (duration(v0, v1, x, middle) < time ? near : far) = middle;
    }
    return 0.5 * (near + far);
  };
  Followed out;
  int i = std::min(static_cast<int>(start / d), W - 1), j = 0;
  double s = 0.0, t = start - i * d;
  out.along.push_back(0.0);
  out.across.push_back(start);
  while (j < L) {
    double v[4];
    faces(i, j, v);
    int dirA = 0, dirC = 0;
    const double tA = exitTime(v[0], v[1], s, dirA), tC = exitTime(v[2], v[3], t, dirC);
    if (!(std::min(tA, tC) < std::numeric_limits<double>::infinity())) return {};
    double s1, t1;
    if (tA <= tC) {
      s1 = dirA > 0 ? d : 0.0;
      t1 = placeAfter(v[2], v[3], t, tA);
    } else {
      t1 = dirC > 0 ? d : 0.0;
      s1 = placeAfter(v[0], v[1], s, tC);
    }
    out.time += std::min(tA, tC);
    out.length += std::hypot(s1 - s, t1 - t);
    out.along.push_back(j * d + s1);
    out.across.push_back(i * d + t1);
    if (tA <= tC) {
      j += dirA;
      s = dirA > 0 ? 0.0 : d;
      t = t1;
    } else {
      i += dirC;
      t = dirC > 0 ? 0.0 : d;
      s = s1;
    }
  }
  return out;
}

TEST(TransportAnalytic, EachParticleFollowsTheCellwiseLinearVelocityField) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> unit(0.1, 0.3);
  Matrix<double> a(7, 9);
  for (int k = 0; k < a.Count(); ++k) a.Data()[k] = unit(rng);
  a(3, 4) = a(2, 6) = a(5, 2) = 0.0;  // flow around a few contacts
  const double size = 9.0, dp = 300.0, mu = 1e-3;
  const FlowResult flow = SolveFlow(a, size);
  TransportOptions options;
  options.particles = 40;
  options.keepPaths = 40;
  options.physicalSize = size;
  options.pressureDrop = dp;
  options.viscosity = mu;
  const TransportResult r = Track(a, flow, options);
  for (const bool alongY : {false, true}) {
    SCOPED_TRACE(alongY ? "flow in y" : "flow in x");
    const TransportDirection& t = Along(r, alongY);
    ASSERT_EQ(t.paths.size(), 40u);
    long acrossExits = 0;
    for (const ParticlePath& path : t.paths) {
      const auto k = static_cast<size_t>(path.particle);
      const Followed ref = Follow(a, alongY ? flow.y : flow.x, alongY, size, dp / mu, t.startPosition[k]);
      EXPECT_NEAR(t.arrivalTime[k], ref.time, 1e-9 * ref.time) << "particle " << k;
      EXPECT_NEAR(t.pathLength[k], ref.length, 1e-9 * ref.length) << "particle " << k;
      const std::vector<double>& along = alongY ? path.y : path.x;
      const std::vector<double>& across = alongY ? path.x : path.y;
      ASSERT_EQ(along.size(), ref.along.size()) << "particle " << k;
      for (size_t n = 0; n < along.size(); ++n) {
        EXPECT_NEAR(along[n], ref.along[n], 1e-9) << "particle " << k << " point " << n;
        EXPECT_NEAR(across[n], ref.across[n], 1e-9) << "particle " << k << " point " << n;
      }
      acrossExits += static_cast<long>(along.size()) - 1 - (alongY ? a.Rows() : a.Columns());
    }
    EXPECT_GT(acrossExits, 20) << "the paths should cross rows too";
  }
}

// Flux-weighted particles sample the flow, so their mean time is the volume
// that carries flow over the flow (each stream tube holds its flow times its
// time), on any map.
TEST(TransportAnalytic, MeanTimeOfARoughMapIsItsFlowingVolumeOverItsFlow) {
  const Matrix<double> a = RoughMap(24, 32, 5);
  const double size = 16.0, d = size / a.Columns(), dp = 200.0, mu = 1e-3;
  const FlowResult flow = SolveFlow(a, size);
  TransportOptions options;
  options.particles = 100000;
  options.physicalSize = size;
  options.pressureDrop = dp;
  options.viscosity = mu;
  const TransportResult r = Track(a, flow, options);
  for (const bool alongY : {false, true}) {
    SCOPED_TRACE(alongY ? "flow in y" : "flow in x");
    const DirectionFlow& f = alongY ? flow.y : flow.x;
    double volume = 0.0;
    for (int k = 0; k < a.Count(); ++k)
      if (!std::isnan(f.pressure.Data()[k])) volume += a.Data()[k] * d * d;
    const double expected = volume / (f.totalFlow * dp / mu);
    const TransportDirection& t = Along(r, alongY);
    EXPECT_EQ(t.lost, 0);
    EXPECT_NEAR(t.meanTime, expected, 0.03 * expected);
    EXPECT_GT(t.tortuosity, 1.0);
    EXPECT_GT(t.channelling, 0.0);
    EXPECT_LT(t.channelling, 0.5);
    EXPECT_GT(t.dispersivity, 0.0);
  }
}

// Between plates with diffusion the arrival times are the first passage of
// a drifting Brownian motion: mean L / v and variance 2 Dm L / v^3 in an
// open channel; with the inlet reflecting, as here, the mean is
// L / v (1 - 1/Pe + exp(-Pe)/Pe) and the variance (L / v)^2 (2/Pe - 5/Pe^2
// + exp(-Pe) (4/Pe + 4/Pe^2) + exp(-2 Pe)/Pe^2), Pe = v L / Dm.
TEST(TransportAnalytic, DiffusionBetweenPlatesSpreadsArrivalsAsDriftingBrownianMotion) {
  const int W = 2, L = 50;
  const double size = 20.0, a0 = 0.1, dp = 10.0, mu = 1e-3;
  const Matrix<double> a = Lay([&](int, int) { return a0; }, W, L, false);
  const double length = size * 1e-3;
  const double v = a0 * a0 * 1e-6 * dp / (12.0 * mu * length);
  const double pe = 100.0;
  TransportOptions options;
  options.particles = 100000;
  options.physicalSize = size;
  options.pressureDrop = dp;
  options.viscosity = mu;
  options.diffusion = v * length / pe;
  options.computeY = false;
  options.seed1 = 3;
  options.seed2 = 11;
  const TransportDirection t = Track(a, SolveFlow(a, size, true, false), options).x;
  EXPECT_EQ(t.lost, 0);
  const double advection = length / v, open = 2.0 * options.diffusion * length / (v * v * v);
  const double reflected =
      advection * advection *
      (2 / pe - 5 / (pe * pe) + std::exp(-pe) * (4 / pe + 4 / (pe * pe)) + std::exp(-2 * pe) / (pe * pe));
  EXPECT_NEAR(t.meanTime, advection, 0.01 * advection);
  EXPECT_NEAR(t.meanTime, advection * (1 - 1 / pe + std::exp(-pe) / pe), 0.01 * advection);
  EXPECT_NEAR(t.timeVariance, open, 0.05 * open);
  EXPECT_NEAR(t.timeVariance, reflected, 0.02 * reflected);
  EXPECT_NEAR(t.dispersivity, options.diffusion / v, 0.05 * options.diffusion / v);
}

// ---- determinism, limits, cancel, bad input ------------------------------------

TEST(TransportRuns, EveryThreadCountGivesTheSameBits) {
  const Matrix<double> a = RoughMap(20, 28, 9);
  const FlowResult flow = SolveFlow(a, 10.0);
  for (const double diffusion : {0.0, 2e-9}) {
    SCOPED_TRACE(diffusion);
    TransportOptions options;
    options.particles = 3001;
    options.physicalSize = 10.0;
    options.diffusion = diffusion;
    options.injection = diffusion > 0 ? Injection::Uniform : Injection::FluxWeighted;
    options.seed1 = 7;
    options.keepPaths = 40;
    options.threads = 1;
    const TransportResult one = Track(a, flow, options);
    for (const int threads : {2, 3}) {
      options.threads = threads;
      const TransportResult other = Track(a, flow, options);
      for (const bool alongY : {false, true}) {
        const TransportDirection &p = Along(one, alongY), &q = Along(other, alongY);
        auto same = [](const std::vector<double>& u, const std::vector<double>& w) {
          return u.size() == w.size() && std::memcmp(u.data(), w.data(), 8 * u.size()) == 0;
        };
        EXPECT_TRUE(same(p.arrivalTime, q.arrivalTime)) << threads;
        EXPECT_TRUE(same(p.pathLength, q.pathLength)) << threads;
        EXPECT_TRUE(same(p.startPosition, q.startPosition)) << threads;
        EXPECT_TRUE(same(p.curveTime, q.curveTime)) << threads;
        ASSERT_EQ(p.paths.size(), q.paths.size());
        for (size_t k = 0; k < p.paths.size(); ++k)
          EXPECT_TRUE(same(p.paths[k].x, q.paths[k].x) && same(p.paths[k].y, q.paths[k].y));
      }
    }
    if (diffusion > 0) {
      // Diffusion changes the times, and another seed changes them again.
      options.diffusion = 0;
      EXPECT_NE(Track(a, flow, options).x.meanTime, one.x.meanTime);
      options.diffusion = diffusion;
      options.seed2 = 1;
      EXPECT_NE(Track(a, flow, options).x.meanTime, one.x.meanTime);
    }
  }
}

// Particles that cannot arrive: beyond the step bound, or on a map that a
// closed column cuts (nothing flows, nothing starts).
TEST(TransportRuns, LostParticlesAreCountedAndLeftOutOfTheStatistics) {
  struct Case {
    const char* name;
    FlowMap aperture;
    long maxSteps;
    long lost;
  };
  const Case cases[] = {
      {"one step short of the six cells", [](int, int) { return 0.2; }, 5, 50},
      {"just enough steps", [](int, int) { return 0.2; }, 6, 0},
      {"closed across", [](int, int j) { return j == 3 ? 0.0 : 0.2; }, 0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix<double> a = Lay(c.aperture, 3, 6, false);
    TransportOptions options;
    options.particles = 50;
    options.maxSteps = c.maxSteps;
    options.computeY = false;
    options.physicalSize = 6.0;
    const TransportDirection t = Track(a, SolveFlow(a, 6.0, true, false), options).x;
    EXPECT_EQ(t.lost, c.lost);
    for (double time : t.arrivalTime) EXPECT_EQ(std::isnan(time), c.lost > 0);
    EXPECT_EQ(std::isnan(t.meanTime), c.lost > 0);
    EXPECT_EQ(std::isnan(t.quantiles[2]), c.lost > 0);
  }
}

TEST(TransportRuns, CancelFromTheObserverStops) {
  const Matrix<double> a = RoughMap(24, 24, 2);
  const FlowResult flow = SolveFlow(a, 10.0);
  TransportOptions options;
  options.particles = 20000;
  options.threads = 2;
  for (const double at : {-1.0, 0.3, 0.7}) {
    Progress progress;
    double last = 0;
    progress.observer = [&](double f) {
      last = f;
      if (f > at) progress.Cancel();
    };
    EXPECT_THROW(TrackParticles(a, flow, options, progress), CancelledError) << at;
    EXPECT_LT(last, 1.0);
  }
}

TEST(TransportRuns, BadInputIsRefusedByName) {
  const Matrix<double> a = Lay([](int, int) { return 0.2; }, 4, 5, false);
  const FlowResult flow = SolveFlow(a, 5.0);
  FlowOptions plain;
  Progress progress;
  const FlowResult withoutFaces = ComputeFlow(a, plain, progress);
  const Matrix<double> other = Lay([](int, int) { return 0.2; }, 5, 5, false);
  struct Case {
    const char* word;
    std::function<void(TransportOptions&)> change;
    const FlowResult* flow;
    const Matrix<double>* map;
  };
  const Case cases[] = {
      {"particles", [](TransportOptions& o) { o.particles = 0; }, &flow, &a},
      {"diffusion", [](TransportOptions& o) { o.diffusion = -1e-9; }, &flow, &a},
      {"pressure drop", [](TransportOptions& o) { o.pressureDrop = 0; }, &flow, &a},
      {"viscosity", [](TransportOptions& o) { o.viscosity = -1; }, &flow, &a},
      // Times beyond the numbers: the fastest particles would cross a cell in
      // 1e-309 s, or diffusion spread one over it in 1e-314 s.
      {"pressure drop 1e+308 Pa", [](TransportOptions& o) { o.pressureDrop = 1e308; }, &flow, &a},
      {"pressure drop", [](TransportOptions& o) { o.pressureDrop = 1e308, o.diffusion = 1e-9; }, &flow, &a},
      {"viscosity 4.941e-324 Pa s", [](TransportOptions& o) { o.viscosity = 5e-324; }, &flow, &a},
      {"lower the viscosity", [](TransportOptions& o) { o.viscosity = 1e300; }, &flow, &a},
      {"diffusion 1e+308", [](TransportOptions& o) { o.diffusion = 1e308; }, &flow, &a},
      {"face flows", [](TransportOptions&) {}, &withoutFaces, &a},
      {"do not fit", [](TransportOptions&) {}, &flow, &other},
  };
  for (const Case& c : cases) {
    TransportOptions options;
    options.particles = 10;
    c.change(options);
    try {
      Track(*c.map, *c.flow, options);
      ADD_FAILURE() << c.word << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.word), std::string::npos) << e.what();
    }
  }
}

// Uniform maps from 1e-90 to 1e90 mm: the same paths, channelling and
// dispersivity as at 0.5 mm (they do not depend on the scale), every
// particle arriving, and times that go as 1 / a^2 (the cubic law's velocity
// a^2 dp / (12 mu L)) in closed form.
TEST(TransportAnalytic, UniformMapsGiveTheSameFiguresAtEveryScale) {
  const auto run = [](double aperture) {
    const Matrix<double> a = Lay([&](int, int) { return aperture; }, 16, 16, false);
    TransportOptions options;
    options.particles = 64;
    options.physicalSize = 16.0;
    return Track(a, SolveFlow(a, 16.0), options);
  };
  const TransportResult reference = run(0.5);
  for (const double scale : {1e-90, 1e-60, 1e-30, 1e-3, 1.0, 1e3, 1e30, 1e60, 1e90})
    for (const bool alongY : {false, true}) {
      SCOPED_TRACE(::testing::Message() << scale << " mm, along " << (alongY ? "y" : "x"));
      const TransportDirection& want = Along(reference, alongY);
      const TransportResult result = run(scale);
      const TransportDirection& got = Along(result, alongY);
      EXPECT_EQ(got.lost, 0);
      EXPECT_EQ(got.channelling, want.channelling);
      EXPECT_EQ(want.channelling, 0.5);
      // The cubic law's mean time, 12 mu L^2 / (a^2 dp), in m, s and Pa.
      const TransportOptions o;
      const double time = 12.0 * o.viscosity * 0.016 * 0.016 / (scale * 1e-3 * scale * 1e-3 * o.pressureDrop);
      EXPECT_NEAR(got.meanTime / time, 1.0, 1e-6);
      EXPECT_NEAR(got.meanVelocity * time / 0.016, 1.0, 1e-6);
      // The variance in s^2 of times near 1e177 s is beyond the numbers.
      EXPECT_EQ(std::isnan(got.timeVariance), scale < 1e-60);
      for (const double v : {got.firstArrival, got.meanTime, got.meanVelocity, got.dispersivity,
                             got.tortuosity, got.quantiles[0], got.quantiles[4]})
        EXPECT_TRUE(std::isfinite(v)) << v;
      EXPECT_NEAR(got.tortuosity, want.tortuosity, 1e-9);
      EXPECT_NEAR(got.dispersivity, want.dispersivity, 1e-12);
    }
}

// The paths use the convention of every output: cell (i, j) spans
// [j d, (j + 1) d] x [i d, (i + 1) d], its height a sample at its centre. One
// particle a row, evenly over the inlet of a uniform map, runs straight
// along the row's centre from the inlet edge, x = 0, to the outlet, x = L.
TEST(TransportRuns, PathsRunAlongTheCellsCentresFromEdgeToEdge) {
  const int rows = 4, columns = 6;
  const double d = 0.5;
  const Matrix<double> a = Lay([](int, int) { return 0.2; }, rows, columns, false);
  TransportOptions options;
  options.particles = rows;
  options.injection = Injection::Uniform;
  options.physicalSize = columns * d;
  options.computeY = false;
  const TransportDirection t = Track(a, SolveFlow(a, columns * d, true, false), options).x;
  ASSERT_EQ(t.paths.size(), static_cast<size_t>(rows));
  for (int k = 0; k < rows; ++k) {
    const ParticlePath& p = t.paths[static_cast<size_t>(k)];
    EXPECT_EQ(p.x.front(), 0.0);
    EXPECT_NEAR(p.x.back(), columns * d, 1e-12);
    for (const double y : p.y) EXPECT_NEAR(y, (k + 0.5) * d, 1e-9) << "particle " << k;
  }
}

// 4e11 particles need 19 TB in two directions: refused at once, before a
// byte of them is allocated, with what they need and what there is.
TEST(TransportRuns, ParticlesBeyondTheMemoryAreRefusedBeforeTracking) {
  const double available = AvailableMemory();
  EXPECT_GT(available, 0.0);
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  double total = 0;
  meminfo >> name >> total;
  ASSERT_EQ(name, "MemTotal:");
  EXPECT_LE(available, total * 1024.0);
  const Matrix<double> a = Lay([](int, int) { return 0.2; }, 4, 5, false);
  TransportOptions options;
  options.particles = 400000000000L;
  try {
    Track(a, SolveFlow(a, 5.0), options);
    ADD_FAILURE() << "not refused";
  } catch (const OutOfMemory& e) {
    EXPECT_NE(std::string(e.what()).find("400000000000 particles: they need 1.92e+04 GB"), std::string::npos)
        << e.what();
  }
}

// ---- files -----------------------------------------------------------------

class TransportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("quarvel-transport-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(TransportFiles, ArrivalsReadBackExactlyAndPathsReadInVtk) {
  const Matrix<double> a = RoughMap(16, 20, 4);
  TransportOptions options;
  options.particles = 500;
  options.keepPaths = 7;
  options.diffusion = 1e-9;
  options.computeY = false;
  options.physicalSize = 8.0;
  options.maxSteps = 30;  // some particles lost: their "nan" must read back too
  const TransportDirection t = Track(a, SolveFlow(a, 8.0, true, false), options).x;
  ASSERT_GT(t.lost, 0);

  const std::string csv = (dir / "arrivals.csv").string();
  WriteArrivalsCsv(csv, t);
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "particle,start_mm,arrival_time_s,path_length_mm");
  long rows = 0;
  while (std::getline(in, line)) {
    std::vector<double> v;
    for (size_t from = 0; from <= line.size();) {
      const size_t to = std::min(line.find(',', from), line.size());
      double x = 0;
      const auto [end, error] = std::from_chars(line.data() + from, line.data() + to, x);
      ASSERT_TRUE(error == std::errc() && end == line.data() + to) << line;
      v.push_back(x);
      from = to + 1;
    }
    ASSERT_EQ(v.size(), 4u);
    const auto k = static_cast<size_t>(rows);
    EXPECT_EQ(v[0], static_cast<double>(rows));
    EXPECT_EQ(v[1], t.startPosition[k]);
    if (std::isnan(t.arrivalTime[k])) {
      EXPECT_TRUE(std::isnan(v[2]) && std::isnan(v[3]));
    } else {
      EXPECT_EQ(v[2], t.arrivalTime[k]);
      EXPECT_EQ(v[3], t.pathLength[k]);
    }
    ++rows;
  }
  EXPECT_EQ(rows, options.particles);

  // The same bytes under a decimal-comma locale (setup.sh installs it).
  const std::string commaCsv = (dir / "comma.csv").string();
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8")) << "de_DE.UTF-8 locale not installed";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.25);
  WriteArrivalsCsv(commaCsv, t);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_STREQ(probe, "1,25") << "the locale really uses a decimal comma";
  EXPECT_EQ(quarvel::testing::ReadAll(commaCsv), quarvel::testing::ReadAll(csv));

  const std::string vtp = (dir / "paths.vtp").string();
  WritePathsVtp(vtp, t);
  ASSERT_EQ(t.paths.size(), 7u);
  std::ostringstream script;
  script.precision(17);
  script << "import math, vtk\n"
            "from vtk.util.numpy_support import vtk_to_numpy\n"
            "r = vtk.vtkXMLPolyDataReader()\n"
            "r.SetFileName('"
         << vtp
         << "')\n"
            "r.Update()\n"
            "assert r.GetErrorCode() == 0\n"
            "p = r.GetOutput()\n"
            "assert p.GetNumberOfLines() == "
         << t.paths.size()
         << ", p.GetNumberOfLines()\n"
            "ids = vtk_to_numpy(p.GetPointData().GetArray('particle'))\n"
            "times = vtk_to_numpy(p.GetCellData().GetArray('arrival_time_s'))\n"
            "points = vtk_to_numpy(p.GetPoints().GetData())\n"
            "lines = p.GetLines()\n"
            "lines.InitTraversal()\n"
            "ids_list = vtk.vtkIdList()\n"
            "expected = [";
  for (const ParticlePath& path : t.paths) {
    const double time = t.arrivalTime[static_cast<size_t>(path.particle)];
    script << "(" << path.particle << ", " << path.x.size() << ", " << path.x.back() << ", " << path.y.back() << ", ";
    if (std::isnan(time))
      script << "float('nan')";
    else
      script << time;
    script << "),";
  }
  script << "]\n"
            "for k, (particle, count, x, y, time) in enumerate(expected):\n"
            "  assert lines.GetNextCell(ids_list)\n"
            "  assert ids_list.GetNumberOfIds() == count\n"
            "  last = ids_list.GetId(count - 1)\n"
            "  assert ids[last] == particle and ids[ids_list.GetId(0)] == particle\n"
            "  assert points[last][0] == x and points[last][1] == y and points[last][2] == 0\n"
            "  assert (math.isnan(time) and math.isnan(times[k])) or times[k] == time\n"
            "print('read')\n";
  const quarvel::testing::PythonRun run = quarvel::testing::RunPython(dir, script.str());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("read"), std::string::npos) << run.output;

  // A folder that does not exist: named in the error, nothing left behind.
  const std::string missing = (dir / "no" / "arrivals.csv").string();
  for (const auto& write : {std::function<void()>([&] { WriteArrivalsCsv(missing, t); }),
                            std::function<void()>([&] { WritePathsVtp(missing, t); })}) {
    try {
      write();
      ADD_FAILURE() << "written into a missing folder";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
  }
  // A cancelled save leaves the earlier file as it was.
  Progress stop;
  stop.Cancel();
  const auto before = quarvel::testing::ReadAll(csv);
  TransportDirection empty;
  EXPECT_THROW(WriteArrivalsCsv(csv, empty, &stop), CancelledError);
  EXPECT_EQ(quarvel::testing::ReadAll(csv), before);
}

}  // namespace
