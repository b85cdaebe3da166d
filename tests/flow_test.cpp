// Steady flow through aperture maps: analytic cases in both directions, a
// rough map against a direct solve of the same model written here, bad input,
// cancellation (also during the set-up, of the periodic solve too), and
// solves on several threads at once (also run under ThreadSanitizer).
#include "flow/Flow.h"
#include "flow/Tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quarvel;

namespace {

// ---- maps ------------------------------------------------------------------

// A map given in flow coordinates: cell (i, j) of W cells across the flow
// and L along it; laid out for flow in x (rows across) or in y (columns across).
using FlowMap = std::function<double(int i, int j, int W, int L)>;

Matrix<double> Lay(const FlowMap& f, int W, int L, bool alongY) {
  Matrix<double> a(alongY ? L : W, alongY ? W : L);
  for (int i = 0; i < W; ++i)
    for (int j = 0; j < L; ++j) (alongY ? a(j, i) : a(i, j)) = f(i, j, W, L);
  return a;
}

// A rough map: random cosines with falling amplitudes, cut at zero (contact),
// and a sprinkling of single closed cells that leave pockets and dead ends.
Matrix<double> RoughMap(int rows, int columns, unsigned seed, double sprinkle = 0.03) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Wave {
    double kr, kc, phase, amplitude;
  };
  std::vector<Wave> waves;
  for (int k = 0; k < 24; ++k) {
    const double kr = 2.0 * std::numbers::pi * (1 + 7 * unit(rng)) / rows, kc = 2.0 * std::numbers::pi * (1 + 7 * unit(rng)) / columns;
    waves.push_back({kr, kc, 2.0 * std::numbers::pi * unit(rng), 1.0 / std::hypot(kr * rows, kc * columns)});
  }
  Matrix<double> a(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      double h = 0.0;
      for (const Wave& w : waves) h += w.amplitude * std::cos(w.kr * r + w.kc * c + w.phase);
      a(r, c) = 0.25 + 1.5 * h;
    }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      if (unit(rng) < sprinkle) a(r, c) = 0.0;
  return a;
}

double ContactShare(const Matrix<double>& a) {
  int closed = 0;
  for (int i = 0; i < a.Count(); ++i) closed += a.Data()[i] <= 0.0;
  return static_cast<double>(closed) / a.Count();
}

// ---- an independent solve of the same model --------------------------------
//
// Connectivity by union-find, the pressure by a banded Cholesky factorisation
// of the whole grid (cells that carry no flow get identity rows), Q as the
// flux through the inlet face.
struct Reference {
  double hydraulicAperture = 0.0;
  Matrix<double> cellFlow;
  Matrix<double> pressure;      // NaN where no flow
  Matrix<double> faceX, faceY;  // as DirectionFlow has them
};

Reference DirectSolve(const Matrix<double>& map, bool alongY) {
  // Work with flow in x: rows across, columns along.
  const int W = alongY ? map.Columns() : map.Rows();
  const int L = alongY ? map.Rows() : map.Columns();
  auto aperture = [&](int i, int j) { return alongY ? map(j, i) : map(i, j); };
  const int n = W * L;
  std::vector<double> T(static_cast<size_t>(n));
  for (int i = 0; i < W; ++i)
    for (int j = 0; j < L; ++j) {
      const double a = aperture(i, j);
      T[static_cast<size_t>(i * L + j)] = a > 0.0 ? a * a * a / 12.0 : 0.0;
    }

  std::vector<int> parent(static_cast<size_t>(n));
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](int k) {
    while (parent[static_cast<size_t>(k)] != k) k = parent[static_cast<size_t>(k)];
    return k;
  };
  auto join = [&](int a, int b) {
    if (T[static_cast<size_t>(a)] > 0.0 && T[static_cast<size_t>(b)] > 0.0)
      parent[static_cast<size_t>(root(a))] = root(b);
  };
  for (int i = 0; i < W; ++i)
    for (int j = 0; j < L; ++j) {
      if (j + 1 < L) join(i * L + j, i * L + j + 1);
      if (i + 1 < W) join(i * L + j, (i + 1) * L + j);
    }
  std::vector<char> inlet(static_cast<size_t>(n), 0), outlet(static_cast<size_t>(n), 0);
  for (int i = 0; i < W; ++i) {
    if (T[static_cast<size_t>(i * L)] > 0.0) inlet[static_cast<size_t>(root(i * L))] = 1;
    if (T[static_cast<size_t>(i * L + L - 1)] > 0.0) outlet[static_cast<size_t>(root(i * L + L - 1))] = 1;
  }
  std::vector<double> Tf(static_cast<size_t>(n), 0.0);  // transmissivity of cells that carry flow
  for (int k = 0; k < n; ++k)
    if (T[static_cast<size_t>(k)] > 0.0 && inlet[static_cast<size_t>(root(k))] && outlet[static_cast<size_t>(root(k))])
      Tf[static_cast<size_t>(k)] = T[static_cast<size_t>(k)];
  auto link = [&](int a, int b) {
    const double x = Tf[static_cast<size_t>(a)], y = Tf[static_cast<size_t>(b)];
    return x > 0.0 && y > 0.0 ? 2.0 * x * y / (x + y) : 0.0;
  };

  // Symmetric band of half-width L: band[k * (L + 1) + d] = A(k, k - d).
  const int m = L;
  std::vector<double> band(static_cast<size_t>(n) * (m + 1), 0.0), rhs(static_cast<size_t>(n), 0.0);
  auto A = [&](int row, int column) -> double& { return band[static_cast<size_t>(row) * (m + 1) + (row - column)]; };
  for (int i = 0; i < W; ++i)
    for (int j = 0; j < L; ++j) {
      const int k = i * L + j;
      if (Tf[static_cast<size_t>(k)] <= 0.0) {
        A(k, k) = 1.0;
        continue;
      }
      double diagonal = 0.0;
      if (j == 0) {
        diagonal += 2.0 * Tf[static_cast<size_t>(k)];
        rhs[static_cast<size_t>(k)] = 2.0 * Tf[static_cast<size_t>(k)];
      } else {
        diagonal += link(k, k - 1);
        A(k, k - 1) = -link(k, k - 1);
      }
      diagonal += j == L - 1 ? 2.0 * Tf[static_cast<size_t>(k)] : link(k, k + 1);
      if (i > 0) {
        diagonal += link(k, k - L);
        A(k, k - L) = -link(k, k - L);
      }
      if (i + 1 < W) diagonal += link(k, k + L);
      A(k, k) = diagonal;
    }
  // A = G G^T, G lower with the same band, in place.
  for (int j = 0; j < n; ++j) {
    double d = A(j, j);
    for (int k = std::max(0, j - m); k < j; ++k) d -= A(j, k) * A(j, k);
    A(j, j) = std::sqrt(d);
    for (int i = j + 1; i <= std::min(n - 1, j + m); ++i) {
      double s = A(i, j);
      for (int k = std::max(0, i - m); k < j; ++k) s -= A(i, k) * A(j, k);
      A(i, j) = s / A(j, j);
    }
  }
  std::vector<double> p = rhs;
  for (int i = 0; i < n; ++i) {
    for (int k = std::max(0, i - m); k < i; ++k) p[static_cast<size_t>(i)] -= A(i, k) * p[static_cast<size_t>(k)];
    p[static_cast<size_t>(i)] /= A(i, i);
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int k = i + 1; k <= std::min(n - 1, i + m); ++k)
      p[static_cast<size_t>(i)] -= A(k, i) * p[static_cast<size_t>(k)];
    p[static_cast<size_t>(i)] /= A(i, i);
  }

  Reference ref;
  double Q = 0.0;
  for (int i = 0; i < W; ++i) Q += 2.0 * Tf[static_cast<size_t>(i * L)] * (1.0 - p[static_cast<size_t>(i * L)]);
  ref.hydraulicAperture = std::cbrt(12.0 * Q * L / W);
  ref.pressure = Matrix<double>(map.Rows(), map.Columns());
  ref.faceX = Matrix<double>(map.Rows(), map.Columns() + 1);
  ref.faceY = Matrix<double>(map.Rows() + 1, map.Columns());
  for (int i = 0; i < W; ++i)
    for (int j = 0; j < L; ++j) {
      const int k = i * L + j;
      (alongY ? ref.pressure(j, i) : ref.pressure(i, j)) =
          Tf[static_cast<size_t>(k)] > 0.0 ? p[static_cast<size_t>(k)] : std::nan("");
    }
  // Faces along the flow (j before cell j, L at the outlet) and across it (i
  // above cell i, W below the last), positive along +j and +i.
  for (int i = 0; i < W; ++i)
    for (int j = 0; j <= L; ++j) {
      const int k = i * L + j;
      double q;
      if (j == 0)
        q = 2.0 * Tf[static_cast<size_t>(k)] * (1.0 - p[static_cast<size_t>(k)]);
      else if (j == L)
        q = 2.0 * Tf[static_cast<size_t>(k - 1)] * p[static_cast<size_t>(k - 1)];
      else
        q = link(k - 1, k) * (p[static_cast<size_t>(k - 1)] - p[static_cast<size_t>(k)]);
      (alongY ? ref.faceY(j, i) : ref.faceX(i, j)) = q;
    }
  for (int j = 0; j < L; ++j)
    for (int i = 0; i <= W; ++i) {
      const int k = i * L + j;
      const double q = i == 0 || i == W ? 0.0 : link(k - L, k) * (p[static_cast<size_t>(k - L)] - p[static_cast<size_t>(k)]);
      (alongY ? ref.faceX(j, i) : ref.faceY(i, j)) = q;
    }
  ref.cellFlow = Matrix<double>(map.Rows(), map.Columns());
  for (int i = 0; i < W; ++i)
    for (int j = 0; j < L; ++j) {
      const int k = i * L + j;
      const double t = Tf[static_cast<size_t>(k)];
      const double pk = p[static_cast<size_t>(k)];
      double value = 0.0;
      if (t > 0.0) {
        const double west = j == 0 ? 2.0 * t * (1.0 - pk) : link(k - 1, k) * (p[static_cast<size_t>(k - 1)] - pk);
        const double east = j == L - 1 ? 2.0 * t * pk : link(k, k + 1) * (pk - p[static_cast<size_t>(k + 1)]);
        const double south = i == 0 ? 0.0 : link(k - L, k) * (p[static_cast<size_t>(k - L)] - pk);
        const double north = i == W - 1 ? 0.0 : link(k, k + L) * (pk - p[static_cast<size_t>(k + L)]);
        value = std::hypot(0.5 * (west + east), 0.5 * (south + north));
      }
      (alongY ? ref.cellFlow(j, i) : ref.cellFlow(i, j)) = value;
    }
  return ref;
}

FlowResult Solve(const Matrix<double>& a, FlowOptions options = {}) {
  Progress progress;
  return ComputeFlow(a, options, progress);
}

const DirectionFlow& Along(const FlowResult& r, bool alongY) { return alongY ? r.y : r.x; }

double MaxElement(const Matrix<double>& m) { return *std::max_element(m.Data(), m.Data() + m.Count()); }

}  // namespace

// ---- analytic cases ----------------------------------------------------------

struct AnalyticCase {
  const char* name;
  FlowMap map;
  std::function<double(int W, int L)> expectedCube;  // h^3
  FlowMap expectedCellFlow;                          // in the model's units
};

// Apertures that vary across or along the flow, in mm.
double Stripe(int k) { return 0.1 + 0.07 * (k % 5) + 0.01 * (k % 3); }

double MeanCube(int W) {
  double s = 0.0;
  for (int i = 0; i < W; ++i) s += std::pow(Stripe(i), 3);
  return s / W;
}

double HarmonicCube(int L) {
  double s = 0.0;
  for (int j = 0; j < L; ++j) s += 1.0 / std::pow(Stripe(j), 3);
  return L / s;
}

// The flow along a row of cells in series: 1 / sum(12 / a^3).
double SeriesFlow(int L) { return HarmonicCube(L) / (12.0 * L); }

std::vector<AnalyticCase> AnalyticCases() {
  auto zero = [](int, int) { return 0.0; };
  auto none = [](int, int, int, int) { return 0.0; };
  auto channel = [](int i, int, int, int L) { return i == 1 ? SeriesFlow(L) : 0.0; };
  return {
      {"constant aperture", [](int, int, int, int) { return 0.37; }, [](int, int) { return std::pow(0.37, 3); },
       [](int, int, int, int L) { return std::pow(0.37, 3) / 12.0 / L; }},
      {"stripes along the flow", [](int i, int, int, int) { return Stripe(i); }, [](int W, int) { return MeanCube(W); },
       [](int i, int, int, int L) { return std::pow(Stripe(i), 3) / 12.0 / L; }},
      {"stripes across the flow", [](int, int j, int, int) { return Stripe(j); },
       [](int, int L) { return HarmonicCube(L); }, [](int, int, int, int L) { return SeriesFlow(L); }},
      {"closed line across the flow", [](int, int j, int, int) { return j == 2 ? 0.0 : 0.4; }, zero, none},
      {"closed line of negative apertures", [](int, int j, int, int L) { return j == L - 2 ? -0.2 : 0.4; }, zero, none},
      // One open row through closed cells carries its series flow.
      {"single open channel", [](int i, int j, int, int) { return i == 1 ? Stripe(j) : 0.0; },
       [](int W, int L) { return HarmonicCube(L) / W; }, channel},
      // The same channel with a branch hanging off it, a dead end from the
      // inlet, one from the outlet and a closed-in pocket: none carries flow.
      {"channel with dead ends and a pocket",
       [](int i, int j, int W, int L) {
         if (i == 1) return Stripe(j);
         if ((i == 2 || i == 3) && j == 3) return 0.3;
         if (i == W - 1 && (j == 0 || j == L - 1)) return 0.5;
         if (i == W - 2 && j == 1) return 0.5;
         return 0.0;
       },
       [](int W, int L) { return HarmonicCube(L) / W; }, channel},
      {"all closed", [](int, int, int, int) { return 0.0; }, zero, none},
  };
}

TEST(FlowAnalytic, HydraulicApertureOfKnownMapsInBothDirections) {
  struct Shape {
    int W, L;  // across and along the flow
  };
  for (const Shape shape : {Shape{8, 8}, Shape{5, 12}, Shape{12, 6}})
    for (const AnalyticCase& c : AnalyticCases())
      for (const bool alongY : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(shape.W) + " across x " + std::to_string(shape.L) +
                     " along, flow in " + (alongY ? "y" : "x"));
        const Matrix<double> a = Lay(c.map, shape.W, shape.L, alongY);
        FlowOptions options;
        options.computeX = !alongY;
        options.computeY = alongY;
        const FlowResult r = Solve(a, options);
        const DirectionFlow& f = Along(r, alongY);
        ASSERT_TRUE(f.computed);
        EXPECT_FALSE(Along(r, !alongY).computed);
        const double expected = std::cbrt(c.expectedCube(shape.W, shape.L));
        if (expected == 0.0) {
          EXPECT_EQ(f.hydraulicAperture, 0.0);
          EXPECT_EQ(f.totalFlow, 0.0);
          EXPECT_EQ(f.solver, "none");
          EXPECT_EQ(MaxElement(f.cellFlow), 0.0);
        } else {
          EXPECT_NEAR(f.hydraulicAperture, expected, 1e-9 * expected);
          EXPECT_LE(f.relativeResidual, 1e-10);
        }
        ASSERT_EQ(f.cellFlow.Rows(), a.Rows());
        ASSERT_EQ(f.cellFlow.Columns(), a.Columns());
        const Matrix<double> flows = Lay(c.expectedCellFlow, shape.W, shape.L, alongY);
        const double largest = MaxElement(flows);
        for (int i = 0; i < a.Count(); ++i) {
          ASSERT_NEAR(f.cellFlow.Data()[i], flows.Data()[i], 1e-9 * largest) << "cell " << i;
          if (a.Data()[i] <= 0.0) {
            ASSERT_EQ(f.cellFlow.Data()[i], 0.0) << "a closed cell carries flow";
          }
        }
      }
}

TEST(FlowAnalytic, DerivedQuantitiesAndCellFlowOfAConstantMap) {
  // Every row carries T / L; each cell passes it straight through.
  const double a = 0.25, T = a * a * a / 12.0;
  const int rows = 6, columns = 9;
  Matrix<double> m(rows, columns);
  for (int i = 0; i < m.Count(); ++i) m.Data()[i] = a;
  const FlowResult r = Solve(m);
  for (const DirectionFlow* f : {&r.x, &r.y}) {
    const double along = f == &r.x ? columns : rows, across = f == &r.x ? rows : columns;
    EXPECT_NEAR(f->totalFlow, across * T / along, 1e-9 * across * T / along);
    const double h = f->hydraulicAperture * 1e-3;
    EXPECT_NEAR(f->permeability, h * h / 12.0, 1e-15 * h * h);
    EXPECT_NEAR(f->intrinsicTransmissivity, h * h * h / 12.0, 1e-15 * h * h * h);
    for (int i = 0; i < m.Count(); ++i) ASSERT_NEAR(f->cellFlow.Data()[i], T / along, 1e-9 * T / along);
  }
  // Pressure falls linearly from the inlet, half a cell short of each end;
  // every face along the flow carries T / L, none across it.
  FlowOptions fields;
  fields.keepPressure = fields.keepFaceFlow = true;
  const FlowResult f = Solve(m, fields);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      ASSERT_NEAR(f.x.pressure(r, c), 1.0 - (c + 0.5) / columns, 1e-9);
      ASSERT_NEAR(f.y.pressure(r, c), 1.0 - (r + 0.5) / rows, 1e-9);
    }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c <= columns; ++c) {
      ASSERT_NEAR(f.x.faceFlowX(r, c), T / columns, 1e-9 * T);
      ASSERT_NEAR(f.y.faceFlowX(r, c), 0.0, 1e-9 * T);
    }
  for (int r = 0; r <= rows; ++r)
    for (int c = 0; c < columns; ++c) {
      ASSERT_NEAR(f.x.faceFlowY(r, c), 0.0, 1e-9 * T);
      ASSERT_NEAR(f.y.faceFlowY(r, c), T / rows, 1e-9 * T);
    }
  EXPECT_NEAR(r.x.permeability, std::pow(a * 1e-3, 2) / 12.0, 1e-9 * std::pow(a * 1e-3, 2) / 12.0);
}

// Parallel plates of gap a under a pressure drop dP: Q = W a^3 dP / (12 mu L),
// T = rho g a^3 / (12 mu), K = rho g a^2 / (12 mu), in SI units.
TEST(FlowAnalytic, PhysicalFiguresOfParallelPlatesFollowTheFluid) {
  const double a = 0.4, am = a * 1e-3;
  const int rows = 5, columns = 8;
  Matrix<double> m(rows, columns);
  for (int i = 0; i < m.Count(); ++i) m.Data()[i] = a;
  for (const Fluid fluid : {Fluid{}, Fluid{2.5e5, 0.05, 1260.0}}) {
    FlowOptions options;
    options.fluid = fluid;
    const FlowResult r = Solve(m, options);
    const double weight = fluid.density * 9.80665 / fluid.viscosity;
    for (const DirectionFlow* f : {&r.x, &r.y}) {
      const double along = f == &r.x ? columns : rows, across = f == &r.x ? rows : columns;
      EXPECT_NEAR(f->transmissivity, weight * am * am * am / 12.0, 1e-9 * weight * am * am * am / 12.0);
      EXPECT_NEAR(f->conductivity, weight * am * am / 12.0, 1e-9 * weight * am * am / 12.0);
      const double q = across / along * am * am * am * fluid.pressureDrop / (12.0 * fluid.viscosity);
      EXPECT_NEAR(f->flowRate, q, 1e-9 * q);
    }
  }
  // Each figure of the fluid must be a finite number > 0.
  for (const auto& [fluid, name] :
       {std::pair{Fluid{0.0, 1e-3, 1000.0}, "pressure drop"}, std::pair{Fluid{1e3, -1.0, 1000.0}, "viscosity"},
        std::pair{Fluid{1e3, 1e-3, NAN}, "density"}}) {
    FlowOptions options;
    options.fluid = fluid;
    try {
      Solve(m, options);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(FlowAnalytic, MeansOfOpenAperturesAndContactFraction) {
  Matrix<double> m(2, 3);
  const double values[] = {0.5, 0.0, 2.0, -1.0, 1.0, 4.0};
  std::copy(values, values + 6, m.Data());
  const FlowResult r = Solve(m);
  EXPECT_DOUBLE_EQ(r.arithmeticMean, (0.5 + 2.0 + 1.0 + 4.0) / 4.0);
  EXPECT_DOUBLE_EQ(r.geometricMean, std::pow(0.5 * 2.0 * 1.0 * 4.0, 0.25));
  EXPECT_DOUBLE_EQ(r.harmonicMean, 4.0 / (2.0 + 0.5 + 1.0 + 0.25));
  EXPECT_DOUBLE_EQ(r.contactFraction, 2.0 / 6.0);

  Matrix<double> closed(3, 4);
  for (int i = 0; i < closed.Count(); ++i) closed.Data()[i] = 0.0;
  const FlowResult none = Solve(closed);
  EXPECT_TRUE(std::isnan(none.arithmeticMean));
  EXPECT_TRUE(std::isnan(none.geometricMean));
  EXPECT_TRUE(std::isnan(none.harmonicMean));
  EXPECT_EQ(none.contactFraction, 1.0);
  EXPECT_EQ(none.x.hydraulicAperture, 0.0);
  EXPECT_EQ(none.y.hydraulicAperture, 0.0);
}

TEST(FlowAnalytic, ResultsDoNotDependOnPhysicalSizeOrScale) {
  // Square cells make the model free of the cell size; apertures scaled by s
  // scale h by s, from the tiny to the huge.
  const Matrix<double> a = RoughMap(20, 24, 3);
  const FlowResult base = Solve(a);
  FlowOptions wide;
  wide.physicalSize = 7.5;
  const FlowResult other = Solve(a, wide);
  EXPECT_NEAR(other.x.hydraulicAperture, base.x.hydraulicAperture, 1e-12 * base.x.hydraulicAperture);
  for (const double s : {1e-98, 1e-60, 1e-3, 1e4, 1e80, 1e98}) {
    SCOPED_TRACE(s);
    Matrix<double> scaled = a;
    scaled.Scale(s);
    const FlowResult r = Solve(scaled);
    EXPECT_NEAR(r.x.hydraulicAperture, s * base.x.hydraulicAperture, 1e-9 * s * base.x.hydraulicAperture);
    EXPECT_NEAR(r.y.hydraulicAperture, s * base.y.hydraulicAperture, 1e-9 * s * base.y.hydraulicAperture);
  }
}

// ---- against the direct solve --------------------------------------------------

TEST(FlowReference, RoughMapsAgreeWithADirectSolveForEveryPreconditioner) {
  struct Map {
    int rows, columns;
    unsigned seed;
  };
  for (const Map map : {Map{32, 32, 1}, Map{48, 64, 2}, Map{64, 40, 3}}) {
    const Matrix<double> a = RoughMap(map.rows, map.columns, map.seed);
    const double contact = ContactShare(a);
    ASSERT_GT(contact, 0.05) << "the map should have contact";
    ASSERT_LT(contact, 0.4);
    for (const bool alongY : {false, true}) {
      const Reference ref = DirectSolve(a, alongY);
      ASSERT_GT(ref.hydraulicAperture, 0.0);
      for (const FlowPreconditioner pc :
           {FlowPreconditioner::Automatic, FlowPreconditioner::Structured, FlowPreconditioner::Algebraic}) {
        SCOPED_TRACE(std::to_string(map.rows) + " x " + std::to_string(map.columns) + ", flow in " +
                     (alongY ? "y" : "x") + ", preconditioner " + std::to_string(static_cast<int>(pc)));
        FlowOptions options;
        options.preconditioner = pc;
        options.keepPressure = options.keepFaceFlow = true;
        const FlowResult r = Solve(a, options);
        const DirectionFlow& f = Along(r, alongY);
        EXPECT_NEAR(f.hydraulicAperture, ref.hydraulicAperture, 1e-8 * ref.hydraulicAperture);
        EXPECT_LE(f.relativeResidual, 1e-10);
        EXPECT_GT(f.iterations, 0);
        EXPECT_EQ(f.solver, pc == FlowPreconditioner::Algebraic ? "PCG + BoomerAMG" : "PCG + PFMG");
        const double scale = MaxElement(ref.cellFlow);
        for (int i = 0; i < a.Count(); ++i)
          ASSERT_NEAR(f.cellFlow.Data()[i], ref.cellFlow.Data()[i], 1e-7 * scale) << "cell " << i;
        for (int i = 0; i < a.Count(); ++i) {
          const double want = ref.pressure.Data()[i], got = f.pressure.Data()[i];
          if (std::isnan(want))
            ASSERT_TRUE(std::isnan(got)) << "cell " << i << " carries no flow but has pressure " << got;
          else
            ASSERT_NEAR(got, want, 1e-7) << "cell " << i;
        }
        ASSERT_EQ(f.faceFlowX.Rows(), a.Rows());
        ASSERT_EQ(f.faceFlowX.Columns(), a.Columns() + 1);
        ASSERT_EQ(f.faceFlowY.Rows(), a.Rows() + 1);
        ASSERT_EQ(f.faceFlowY.Columns(), a.Columns());
        for (int i = 0; i < f.faceFlowX.Count(); ++i)
          ASSERT_NEAR(f.faceFlowX.Data()[i], ref.faceX.Data()[i], 1e-7 * scale) << "x face " << i;
        for (int i = 0; i < f.faceFlowY.Count(); ++i)
          ASSERT_NEAR(f.faceFlowY.Data()[i], ref.faceY.Data()[i], 1e-7 * scale) << "y face " << i;
      }
    }
  }
}

TEST(FlowReference, ScatteredContactStallsPfmgAndFallsBackToBoomerAmg) {
  // Single closed cells near the percolation threshold: PFMG needs hundreds of
  // steps, so the automatic choice moves on to the algebraic multigrid.
  Matrix<double> a(64, 64);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < a.Count(); ++i) a.Data()[i] = unit(rng) < 0.38 ? 0.0 : 0.05 + unit(rng);
  // The open space is a tangle of pockets, dead ends and paths that meet only
  // rows later: which cells carry flow is as hard to find as it gets.
  const FlowResult r = Solve(a);
  for (const bool alongY : {false, true}) {
    SCOPED_TRACE(alongY ? "flow in y" : "flow in x");
    const Reference ref = DirectSolve(a, alongY);
    ASSERT_GT(ref.hydraulicAperture, 0.0);
    const DirectionFlow& f = Along(r, alongY);
    EXPECT_EQ(f.solver, "PCG + BoomerAMG");
    EXPECT_NEAR(f.hydraulicAperture, ref.hydraulicAperture, 1e-8 * ref.hydraulicAperture);
    EXPECT_LE(f.relativeResidual, 1e-10);
    // Near the threshold the system is ill-conditioned: a residual of 1e-10
    // leaves single cells' flows right to about 1e-6 of the largest.
    const double scale = MaxElement(ref.cellFlow);
    for (int i = 0; i < a.Count(); ++i)
      ASSERT_NEAR(f.cellFlow.Data()[i], ref.cellFlow.Data()[i], 1e-6 * scale) << "cell " << i;
  }
}

// Apertures over fifteen decades: the structured multigrid fails, the
// algebraic one takes over, and where the tolerance is out of reach the
// message says how far the solve got, as a number.
TEST(FlowReference, AperturesOverManyDecadesFallBackAndSayHowFarTheyGot) {
  Matrix<double> a(48, 48);
  std::mt19937 rng(15);
  std::uniform_real_distribution<double> decades(-12.0, 3.0);
  for (int i = 0; i < a.Count(); ++i) a.Data()[i] = std::pow(10.0, decades(rng));
  try {
    const FlowResult r = Solve(a);
    EXPECT_LE(r.x.relativeResidual, 1e-10);
    EXPECT_LE(r.y.relativeResidual, 1e-10);
    EXPECT_EQ(r.x.solver, "PCG + BoomerAMG");
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    const auto at = what.find("relative residual of ");
    ASSERT_NE(at, std::string::npos) << what;
    const double reached = std::stod(what.substr(at + 21));
    EXPECT_GT(reached, 1e-10) << what;
    EXPECT_NE(what.find("not the 1e-10 asked for"), std::string::npos) << what;
  }
}

TEST(FlowReference, TighterToleranceIsReached) {
  const Matrix<double> a = RoughMap(40, 40, 9);
  FlowOptions options;
  options.tolerance = 1e-13;
  const FlowResult r = Solve(a, options);
  EXPECT_LE(r.x.relativeResidual, 1e-13);
  EXPECT_LE(r.y.relativeResidual, 1e-13);
  const Reference ref = DirectSolve(a, true);
  EXPECT_NEAR(r.y.hydraulicAperture, ref.hydraulicAperture, 1e-11 * ref.hydraulicAperture);
}

// Every cell that carries flow passes on what comes in, and the inlet takes
// in the total flow, whichever preconditioner solved it.
TEST(FlowFields, EveryOpenCellBalancesAndTheInletCarriesTheTotal) {
  const Matrix<double> a = RoughMap(90, 70, 21, 0.05);
  for (const FlowPreconditioner pc : {FlowPreconditioner::Structured, FlowPreconditioner::Algebraic}) {
    FlowOptions options;
    options.preconditioner = pc;
    options.keepPressure = options.keepFaceFlow = true;
    const FlowResult r = Solve(a, options);
    for (const bool alongY : {false, true}) {
      SCOPED_TRACE(std::string(alongY ? "flow in y" : "flow in x") + ", preconditioner " +
                   std::to_string(static_cast<int>(pc)));
      const DirectionFlow& f = Along(r, alongY);
      const double Q = f.totalFlow;
      ASSERT_GT(Q, 0.0);
      double worst = 0.0;
      for (int row = 0; row < a.Rows(); ++row)
        for (int c = 0; c < a.Columns(); ++c) {
          const double net = f.faceFlowX(row, c) - f.faceFlowX(row, c + 1) + f.faceFlowY(row, c) - f.faceFlowY(row + 1, c);
          if (std::isnan(f.pressure(row, c))) {
            ASSERT_EQ(f.faceFlowX(row, c), 0.0);
            ASSERT_EQ(f.faceFlowX(row, c + 1), 0.0);
            ASSERT_EQ(f.faceFlowY(row, c), 0.0);
            ASSERT_EQ(f.faceFlowY(row + 1, c), 0.0);
          }
          worst = std::max(worst, std::fabs(net));
        }
      EXPECT_LT(worst, 1e-9 * Q);
      double in = 0.0, out = 0.0;
      if (alongY)
        for (int c = 0; c < a.Columns(); ++c) in += f.faceFlowY(0, c), out += f.faceFlowY(a.Rows(), c);
      else
        for (int row = 0; row < a.Rows(); ++row) in += f.faceFlowX(row, 0), out += f.faceFlowX(row, a.Columns());
      EXPECT_NEAR(in, Q, 1e-8 * Q);
      EXPECT_NEAR(out, Q, 1e-8 * Q);
    }
  }
}

// One solver serves maps of its shape one after another, each as a solver
// of its own would; a map of another shape is refused, and the solver stays
// usable.
TEST(FlowSolverReuse, ASeriesOfMapsGivesWhatFreshSolversGive) {
  const Matrix<double> maps[] = {RoughMap(40, 56, 31), RoughMap(40, 56, 32, 0.2), RoughMap(40, 56, 31)};
  FlowSolver solver(40, 56);
  for (const Matrix<double>& m : maps) {
    Progress progress;
    const FlowResult series = solver.Solve(m, FlowOptions{}, progress);
    const FlowResult fresh = Solve(m);
    for (const bool alongY : {false, true}) {
      EXPECT_EQ(Along(series, alongY).hydraulicAperture, Along(fresh, alongY).hydraulicAperture);
      EXPECT_EQ(Along(series, alongY).iterations, Along(fresh, alongY).iterations);
      EXPECT_EQ(std::memcmp(Along(series, alongY).cellFlow.Data(), Along(fresh, alongY).cellFlow.Data(),
                            sizeof(double) * m.Count()),
                0);
    }
  }
  Progress progress;
  try {
    solver.Solve(RoughMap(56, 40, 33), FlowOptions{}, progress);
    ADD_FAILURE() << "a map of another shape was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("56 x 40"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("40 x 56"), std::string::npos) << e.what();
  }
  EXPECT_GT(solver.Solve(maps[0], FlowOptions{}, progress).x.hydraulicAperture, 0.0);
}

// MPI starts once in a process: the test program's session is the one.
TEST(FlowSessionRules, OneSessionPerProcess) {
  EXPECT_TRUE(FlowSession::Running());
  EXPECT_THROW(FlowSession(), std::logic_error);
  EXPECT_TRUE(FlowSession::Running());
}

// ---- options and input --------------------------------------------------------

TEST(FlowOptions, DirectionsAndCellFlowAreComputedOnlyWhenAsked) {
  const Matrix<double> a = RoughMap(16, 16, 4);
  FlowOptions options;
  options.computeX = false;
  options.keepCellFlow = false;
  const FlowResult r = Solve(a, options);
  EXPECT_FALSE(r.x.computed);
  EXPECT_TRUE(r.y.computed);
  EXPECT_GT(r.y.hydraulicAperture, 0.0);
  EXPECT_EQ(r.y.cellFlow.Count(), 0);
  EXPECT_GT(r.arithmeticMean, 0.0) << "the means do not depend on the directions";
}

TEST(FlowInput, BadInputIsRejectedNamingTheFault) {
  auto filled = [](int rows, int columns, double value) {
    Matrix<double> m(rows, columns);
    for (int i = 0; i < m.Count(); ++i) m.Data()[i] = value;
    return m;
  };
  Matrix<double> nan = filled(4, 5, 0.3);
  nan(2, 3) = std::nan("");
  Matrix<double> inf = filled(4, 5, 0.3);
  inf(1, 0) = -INFINITY;
  struct Case {
    const char* name;
    Matrix<double> map;
    double size, tolerance;
    const char* message;  // part of what() that names the fault
  };
  const Case cases[] = {
      {"one row", filled(1, 8, 0.3), 100.0, 1e-10, "1 x 8"},
      {"one column", filled(8, 1, 0.3), 100.0, 1e-10, "8 x 1"},
      {"one cell", filled(1, 1, 0.3), 100.0, 1e-10, "1 x 1"},
      {"empty", Matrix<double>(), 100.0, 1e-10, "0 x 0"},
      {"NaN aperture", nan, 100.0, 1e-10, "row 2, column 3"},
      {"infinite aperture", inf, 100.0, 1e-10, "row 1, column 0"},
      {"zero size", filled(4, 5, 0.3), 0.0, 1e-10, "physical size"},
      {"negative size", filled(4, 5, 0.3), -5.0, 1e-10, "physical size"},
      {"NaN size", filled(4, 5, 0.3), std::nan(""), 1e-10, "physical size"},
      {"zero tolerance", filled(4, 5, 0.3), 100.0, 0.0, "tolerance"},
      {"tolerance above one", filled(4, 5, 0.3), 100.0, 1.5, "tolerance"},
      // a^3 of these is no double: every flow would be infinite or zero.
      {"huge apertures", filled(4, 5, 1e150), 100.0, 1e-10, "between 1e-100 and 1e+100 mm"},
      {"tiny apertures", filled(4, 5, 1e-120), 100.0, 1e-10, "largest aperture is 1e-120 mm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowOptions options;
    options.physicalSize = c.size;
    options.tolerance = c.tolerance;
    Progress progress;
    try {
      ComputeFlow(c.map, options, progress);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// ---- progress and cancellation --------------------------------------------------

TEST(FlowProgress, RisesToOneAndFollowsTheResidual) {
  const Matrix<double> a = RoughMap(96, 96, 5);
  Progress progress;
  std::vector<double> seen;
  progress.observer = [&](double f) { seen.push_back(f); };
  ComputeFlow(a, FlowOptions{}, progress);
  ASSERT_GT(seen.size(), 10u) << "reported along the iterations, not just at the ends";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
}

TEST(FlowProgress, CancelStopsTheSolveAndLeavesTheSolverUsable) {
  const Matrix<double> a = RoughMap(128, 128, 6);
  const FlowResult before = Solve(a);
  struct Case {
    const char* name;
    double at;  // cancel once the fraction passes this
    FlowPreconditioner preconditioner;
  };
  for (const Case c : {Case{"after the first report", -1.0, FlowPreconditioner::Automatic},
                       Case{"during the x iterations", 0.2, FlowPreconditioner::Automatic},
                       Case{"during the y iterations", 0.7, FlowPreconditioner::Structured},
                       Case{"during algebraic iterations", 0.2, FlowPreconditioner::Algebraic}}) {
    SCOPED_TRACE(c.name);
    Progress progress;
    double last = 0.0;
    int reportsAfterCancel = 0;
    progress.observer = [&](double f) {
      if (progress.Cancelled()) ++reportsAfterCancel;
      last = f;
      if (f > c.at) progress.Cancel();
    };
    FlowOptions options;
    options.preconditioner = c.preconditioner;
    EXPECT_THROW(ComputeFlow(a, options, progress), CancelledError);
    EXPECT_LT(last, 1.0);
    EXPECT_LE(reportsAfterCancel, 1) << "at most the step in flight reports after the cancel";
  }
  // A cancelled parent stops a child that never cancelled itself.
  Progress parent;
  parent.Cancel();
  Progress child(&parent);
  EXPECT_THROW(ComputeFlow(a, FlowOptions{}, child), CancelledError);

  const FlowResult after = Solve(a);
  EXPECT_EQ(after.x.hydraulicAperture, before.x.hydraulicAperture);
  EXPECT_EQ(after.y.iterations, before.y.iterations);
}

// The set-up of the multigrid (assembly, then the hierarchy) reports inside
// [5 %, 10 %] of a solve's share and polls for cancel after each report: a
// cancel at its first report ends the solve there, before anything else
// reports (the rest of the assembly, the iterations). Both problems, both
// preconditioners; the solvers stay usable.
TEST(FlowProgress, CancelDuringTheSetUpEndsTheSolveBeforeTheIterations) {
  const int rows = 256, columns = 384;  // the assembly comes in parts of 2^16 cells
  const Matrix<double> a = RoughMap(rows, columns, 8);
  FlowSolver flow(rows, columns);
  PeriodicFlowSolver tensor(rows, columns);
  struct Case {
    const char* name;
    bool periodic, alongY;
    FlowPreconditioner preconditioner;
    double from, to;  // the share of the progress of the first solve
  };
  for (const Case c : {Case{"flow in x", false, false, FlowPreconditioner::Automatic, 0.0, 1.0},
                       Case{"flow in y", false, true, FlowPreconditioner::Structured, 0.0, 1.0},
                       Case{"flow, algebraic", false, false, FlowPreconditioner::Algebraic, 0.0, 1.0},
                       Case{"tensor", true, false, FlowPreconditioner::Automatic, 0.02, 0.51},
                       Case{"tensor, algebraic", true, false, FlowPreconditioner::Algebraic, 0.02, 0.51}}) {
    SCOPED_TRACE(c.name);
    const double first = c.from + 0.05 * (c.to - c.from), last = c.from + 0.1 * (c.to - c.from);
    Progress progress;
    int reports = 0, cancelledAt = 0;
    progress.observer = [&](double f) {
      ++reports;
      if (!cancelledAt && f > first && f < last) {
        progress.Cancel();
        cancelledAt = reports;
      }
    };
    FlowOptions options;
    options.preconditioner = c.preconditioner;
    options.computeX = !c.alongY;
    options.computeY = c.alongY;
    EXPECT_THROW(c.periodic ? (void)tensor.Solve(a, options, progress) : (void)flow.Solve(a, options, progress),
                 CancelledError);
    EXPECT_GT(cancelledAt, 0) << "the set-up reported";
    EXPECT_EQ(reports, cancelledAt) << "nothing reported after the cancel";
  }
  Progress progress;
  EXPECT_EQ(flow.Solve(a, FlowOptions{}, progress).y.hydraulicAperture, Solve(a).y.hydraulicAperture);
  EXPECT_EQ(tensor.Solve(a, FlowOptions{}, progress).xy, ComputeTensor(a, FlowOptions{}, progress).xy);
}

TEST(FlowProgress, AnObserverThatThrowsPropagatesAndLeavesTheSolverUsable) {
  const Matrix<double> a = RoughMap(64, 64, 8);
  Progress progress;
  progress.observer = [](double f) {
    if (f > 0.3) throw std::runtime_error("observer failed");
  };
  EXPECT_THROW(ComputeFlow(a, FlowOptions{}, progress), std::runtime_error);
  EXPECT_GT(Solve(a).x.hydraulicAperture, 0.0);
}

// ---- threads ----------------------------------------------------------------------

TEST(FlowThreads, ConcurrentSolvesMatchSolvesOneAfterAnother) {
  const Matrix<double> maps[] = {RoughMap(96, 80, 11), RoughMap(72, 100, 12), RoughMap(64, 64, 13)};
  std::vector<FlowResult> alone;
  for (const Matrix<double>& m : maps) alone.push_back(Solve(m));

  std::vector<FlowResult> together(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&, t] { together[static_cast<size_t>(t)] = Solve(maps[t]); });
  for (std::thread& t : threads) t.join();

  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    for (const bool alongY : {false, true}) {
      const DirectionFlow& a = Along(alone[static_cast<size_t>(t)], alongY);
      const DirectionFlow& b = Along(together[static_cast<size_t>(t)], alongY);
      EXPECT_EQ(a.hydraulicAperture, b.hydraulicAperture);
      EXPECT_EQ(a.iterations, b.iterations);
      EXPECT_EQ(a.relativeResidual, b.relativeResidual);
      ASSERT_EQ(a.cellFlow.Count(), b.cellFlow.Count());
      EXPECT_EQ(std::memcmp(a.cellFlow.Data(), b.cellFlow.Data(), sizeof(double) * a.cellFlow.Count()), 0);
    }
  }
}

TEST(FlowThreads, EveryThreadCountGivesTheSameBits) {
  // Large enough that every pass over it is split: 3 parts of 65,536 cells.
  const Matrix<double> map = RoughMap(480, 420, 14);
  std::vector<FlowResult> results;
  for (const int threads : {1, 2, 3}) {
    FlowOptions options;
    options.threads = threads;
    results.push_back(Solve(map, options));
  }
  for (std::size_t k = 1; k < results.size(); ++k) {
    SCOPED_TRACE(k + 1);
    for (const bool alongY : {false, true}) {
      const DirectionFlow& a = Along(results[0], alongY);
      const DirectionFlow& b = Along(results[k], alongY);
      EXPECT_EQ(a.hydraulicAperture, b.hydraulicAperture);
      EXPECT_EQ(a.iterations, b.iterations);
      EXPECT_EQ(a.relativeResidual, b.relativeResidual);
      ASSERT_EQ(a.cellFlow.Count(), b.cellFlow.Count());
      EXPECT_EQ(std::memcmp(a.cellFlow.Data(), b.cellFlow.Data(), sizeof(double) * a.cellFlow.Count()), 0);
    }
  }
}
